#include "app/common/secret_store.hpp"

#include <gtest/gtest.h>

#include "app/common/values.hpp"

namespace vexo::app::common {
namespace {

TEST(SecretStoreTest, ReadsWritesDeletesAndRaisesThePlatformsFailureAsItsOwn) {
  auto storage = std::make_shared<uikit::FakeSecureStorage>();
  const SecretStore secrets(storage);
  EXPECT_EQ(secrets.read("k"), std::nullopt);
  secrets.write("k", "one");
  secrets.write("k", "two");
  EXPECT_EQ(secrets.read("k"), "two");
  secrets.remove("k");
  secrets.remove("k");  // a missing key is no error
  EXPECT_EQ(secrets.read("k"), std::nullopt);

  storage->fail = true;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { secrets.read("k"); }, [&] { secrets.write("k", "v"); }, [&] { secrets.remove("k"); }}) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const SecretStoreUnavailable& e) {
      EXPECT_EQ(e.message(), "fake secure storage failure");
    }
  }
}

}  // namespace
}  // namespace vexo::app::common
