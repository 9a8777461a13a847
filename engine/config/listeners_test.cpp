#include "engine/config/listeners.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Authentication, SplitsAtTheFirstColonAndRefusesMissingPasswords) {
  std::vector<std::string> good{"alice:pw", "bob:p:w:", "carol:", ":anon"};
  auto users = parse_auth_users(good);
  ASSERT_TRUE(users.has_value()) << users.error().display();
  EXPECT_EQ(*users, (std::vector<AuthUser>{{"alice", "pw"}, {"bob", "p:w:"}, {"carol", ""}, {"", "anon"}}));

  std::vector<std::string> bad{"alice:pw", "justapassword"};
  auto refused = parse_auth_users(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            EngineError::InvalidConfig("authentication entry [1] has no password: expected \"user:password\""));
  EXPECT_THAT(refused.error().display(), Not(HasSubstr("justapassword")));

  EXPECT_TRUE(parse_auth_users(std::vector<std::string>{})->empty());
}

}  // namespace
}  // namespace vexo::engine::config
