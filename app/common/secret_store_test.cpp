#include "app/common/secret_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/common/values.hpp"
#include "uikit/method_channel.hpp"
#include "uikit/plugins/plugin_registrar.hpp"
#include "uikit/plugins/secure_storage_client.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::common {
namespace {

using namespace std::chrono_literals;

// Each of the three operations, raised as SecretStoreUnavailable with the
// platform's message.
void expectEachOperationUnavailable(const SecretStore& secrets, const std::string& message) {
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { secrets.read("k"); }, [&] { secrets.write("k", "v"); }, [&] { secrets.remove("k"); }}) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const SecretStoreUnavailable& e) {
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
    }
  }
}

TEST(SecretStoreTest, ReadsWritesDeletesAndRaisesThePlatformsFailureAsItsOwn) {
  auto storage = std::make_shared<uikit::FakeSecureStorage>();
  const SecretStore secrets(storage);
  EXPECT_EQ(secrets.read("k"), std::nullopt);
  secrets.remove("never-written");  // a missing key is no error
  secrets.write("k", "one");
  secrets.write("k", "two");
  // Instances hold nothing of their own: another one sees the same text.
  EXPECT_EQ(SecretStore(storage).read("k"), "two");
  secrets.remove("k");
  secrets.remove("k");
  EXPECT_EQ(secrets.read("k"), std::nullopt);

  storage->fail = true;
  expectEachOperationUnavailable(secrets, "fake secure storage failure");
}

// Through the module's channel client, as the program runs it: the desktop
// store's refusal and a reply that never comes both surface as
// SecretStoreUnavailable, not as the raw failure.
TEST(SecretStoreTest, ARefusalOrNoReplyInTimeOfTheDesktopStoreIsUnavailable) {
  auto& app = uikit::testing::qt_test_app();
  uikit::QtExecutor executor(&app);
  uikit::MessengerLink link(executor);
  uikit::PluginRegistrar plugins(link.host());
  auto store = std::make_shared<uikit::FakeSecureStorage>();
  plugins.register_secure_storage(store);
  const SecretStore secrets(std::make_shared<uikit::SecureStorageClient>(link.app(), 200ms));

  secrets.write("sub_url_a", "https://p.example/s?token=t");
  EXPECT_EQ(store->entries.at("sub_url_a"), "https://p.example/s?token=t");
  EXPECT_EQ(secrets.read("sub_url_a"), "https://p.example/s?token=t");

  store->fail = true;
  expectEachOperationUnavailable(secrets, "fake secure storage failure");

  // A desktop side that keeps every call unanswered.
  std::vector<uikit::MethodResult> kept;
  uikit::MethodChannel(link.host(), std::string(uikit::kSecureStorageChannel))
      .set_method_call_handler([&](const uikit::MethodCall&, uikit::MethodResult r) { kept.push_back(std::move(r)); });
  const SecretStore waiting(std::make_shared<uikit::SecureStorageClient>(link.app(), 20ms));
  expectEachOperationUnavailable(waiting, "no answer in time");
  EXPECT_EQ(kept.size(), 3u);
}

TEST(SecretStoreTest, KeyPrefixes) {
  EXPECT_STREQ(kZaviraContentKeyPrefix, "zavira_content_");
  EXPECT_STREQ(kSubscriptionUrlKeyPrefix, "sub_url_");
  EXPECT_STREQ(kSubscriptionTelegramKeyPrefix, "sub_tg_");
  EXPECT_STREQ(kCorpPasswordKeyPrefix, "corp_password_");
  EXPECT_STREQ(kSubscriptionDeviceSecretKey, "subscription_device_secret");
}

}  // namespace
}  // namespace vexo::app::common
