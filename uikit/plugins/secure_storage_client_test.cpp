/*
 * Runs both ends of the channel in one thread: link.host() plays the desktop side, link.app() the
 * module's, and the event loop inside each client call delivers the queued messages. The first
 * test goes through the real plugin to a fake store, the second covers a call without a handler
 * and one left unanswered.
 */
#include "uikit/plugins/secure_storage_client.hpp"

#include <gtest/gtest.h>

#include "uikit/method_channel.hpp"
#include "uikit/plugins/plugin_registrar.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::uikit {
namespace {

using namespace std::chrono_literals;

TEST(SecureStorageClient, CarriesReadWriteAndDeleteToTheDesktopStore) {
  auto& app = testing::qt_test_app();
  QtExecutor executor(&app);
  MessengerLink link(executor);
  PluginRegistrar plugins(link.host());
  auto store = std::make_shared<FakeSecureStorage>();
  plugins.register_secure_storage(store);
  SecureStorageClient client(link.app());

  EXPECT_EQ(client.read("zavira_content_a").value(), std::nullopt);
  ASSERT_TRUE(client.write("zavira_content_a", "[Interface]\nPrivateKey = x\n").has_value());
  EXPECT_EQ(store->entries.at("zavira_content_a"), "[Interface]\nPrivateKey = x\n");
  EXPECT_EQ(client.read("zavira_content_a").value(), std::optional<std::string>("[Interface]\nPrivateKey = x\n"));
  // A value that is not UTF-8 comes back as it was stored.
  store->entries["raw"] = std::string("\xff\x00\x01", 3);
  // The explicit length 3 keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(client.read("raw").value(), std::optional<std::string>(std::string("\xff\x00\x01", 3)));
  ASSERT_TRUE(client.remove("zavira_content_a").has_value());
  EXPECT_FALSE(store->entries.contains("zavira_content_a"));
  // The key is already gone, so this shows that removing a missing key succeeds.
  ASSERT_TRUE(client.remove("zavira_content_a").has_value());

  store->fail = true;
  auto refused = client.read("k");
  ASSERT_FALSE(refused.has_value());
  // Only the start of the text is checked, up to the error code, which leaves the store's own
  // message free to change.
  EXPECT_NE(refused.error().find("secure storage read: storage"), std::string::npos) << refused.error();
}

TEST(SecureStorageClient, NoPluginOrNoAnswerIsTheCallsError) {
  auto& app = testing::qt_test_app();
  QtExecutor executor(&app);
  MessengerLink link(executor);
  SecureStorageClient client(link.app(), 50ms);
  auto none = client.write("k", "v");
  ASSERT_FALSE(none.has_value());
  // The exact text tells this case from a timeout, which would also be an error.
  EXPECT_EQ(none.error(), "secure storage write: no secure storage plugin");

  // A desktop side that keeps the call unanswered: the limit ends the wait,
  // and the late answer finds nobody.
  std::optional<MethodResult> kept;
  MethodChannel(link.host(), std::string(kSecureStorageChannel))
      .set_method_call_handler([&](const MethodCall&, MethodResult r) { kept.emplace(std::move(r)); });
  auto late = client.read("k");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "secure storage read: no answer in time");
  // Shows that the call did reach the handler, so the timeout came from its silence.
  ASSERT_TRUE(kept.has_value());
  kept->success(Value("too late"));
  // Lets the queued late answer arrive while the link still exists; the test passes if nothing
  // breaks.
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace vexo::uikit
