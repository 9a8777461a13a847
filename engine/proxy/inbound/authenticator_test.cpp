/*
 * Checks PlainAuthenticator against a small fixed set of users and networks, then with both lists
 * empty.
 */
#include "engine/proxy/inbound/authenticator.hpp"

#include <gtest/gtest.h>


namespace vexo::engine::proxy::inbound {
namespace {

namespace asio = boost::asio;

session::IpNetwork net(const char* text) {
  auto parsed = session::parse_ip_network(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(PlainAuthenticator, ChecksUsersAndExemptNetworks) {
  // "alice" appears twice with different passwords: the list must name her once, and only "later"
  // may be accepted.
  const std::vector<session::Credential> users{{"alice", "s3cret"}, {"bob", "x"}, {"alice", "later"}};
  const std::vector<session::IpNetwork> skip{net("192.168.0.0/16"), net("fd00::/8"), net("10.1.2.128/25")};
  const PlainAuthenticator auth(users, skip);
  EXPECT_TRUE(auth.auth_enabled());
  EXPECT_EQ(auth.list_users(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(auth.authenticate("alice", "later"));
  EXPECT_FALSE(auth.authenticate("alice", "s3cret"));
  // A mere beginning of the right password is refused because the lengths differ.
  EXPECT_FALSE(auth.authenticate("alice", "late"));
  EXPECT_FALSE(auth.authenticate("carol", ""));

  const struct {
    const char* ip;
    bool skip;
  } cases[] = {
      {"192.168.4.5", true}, {"192.169.0.1", false}, {"::ffff:192.168.1.1", true}, {"fd12::1", true},
      {"fe80::1", false},    {"10.1.2.200", true},   {"10.1.2.127", false},        {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.should_skip_auth(asio::ip::make_address(c.ip)), c.skip) << c.ip;
}

TEST(PlainAuthenticator, NoUsersMeansNoAuthentication) {
  const PlainAuthenticator auth({}, {});
  EXPECT_FALSE(auth.auth_enabled());
  // An empty name with an empty password is still an unknown user.
  EXPECT_FALSE(auth.authenticate("", ""));
  EXPECT_TRUE(auth.list_users().empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::inbound
