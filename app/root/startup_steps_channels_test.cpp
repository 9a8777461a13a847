// The channel steps inside a whole start-up over the fake core: step 24
// claims the scheme of a fresh install, and a link the desktop program
// queued opens "/import" once the splash has given way.

#include "app/root/startup_steps_channels.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>
#include <QTest>

#include "app/shell/link_inbox.hpp"
#include "app/shell/link_scheme_model.hpp"
#include "app/root/app_root.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/route_table.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/qt_executor.hpp"

namespace vexo::app::shell {
namespace {

bridge::Future<void> channelsReady() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

TEST(StartupChannels, FreshInstallClaimsTheSchemeAndAQueuedLinkOpensImportAfterTheSplash) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  QTemporaryDir dir;
  QObject loop;
  uikit::QtExecutor executor(&loop);
  uikit::MessengerLink link(executor);
  int takePending = 0;
  uikit::MethodChannel(link.host(), kLinksChannel)
      .set_method_call_handler([&](const uikit::MethodCall& call, uikit::MethodResult r) {
        ++takePending;
        r.success(uikit::Value(uikit::ValueList{uikit::Value("clash://install-config?url=http://127.0.0.1:9/s")}));
        (void)call;
      });
  QWidget root;
  root.resize(480, 800);
  root.show();
  StartupContext c;
  c.root_view = &root;
  c.api = &core.api();
  c.app_support = std::filesystem::path(dir.path().toStdString());
  // The current terms are accepted, so the gate lets start-up on.
  std::ofstream(*c.app_support / "terms.json") << R"({"version": "2026-11-25"})";
  c.messenger = &link.app();
  c.services.startBridge = [] { return channelsReady(); };
  c.services.initState = [](bool) { return channelsReady(); };
  c.services.checkAdmin = [] {
    bridge::Promise<bool> p;
    p.set_value(true);
    return p.future();
  };
  c.services.initKillSwitchRecovery = [] { return channelsReady(); };
  auto done = startShell(c);
  ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
  ASSERT_TRUE(testing::runUntil([&] { return c.app_root && c.app_root->location() == QLatin1String("/import"); }));
  EXPECT_EQ(takePending, 1);
  const RouteState* state = c.app_root->router().currentState();
  ASSERT_NE(state, nullptr);
  const auto* request = std::any_cast<ImportLinkRequest>(&state->extra);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->link, QStringLiteral("clash://install-config?url=http://127.0.0.1:9/s"));
  // Step 24: the model is provided and the default claim reached the core.
  ASSERT_NE(c.link_scheme, nullptr);
  EXPECT_EQ(c.providers.find<LinkSchemeModel>(), c.link_scheme.get());
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::set_clash_link_handler) == 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<bool>(bridge::id::set_clash_link_handler)), true);
  EXPECT_FALSE(std::filesystem::exists(linkSchemeFile(*c.app_support)));
  setGlobalRouter(nullptr);
}

}  // namespace
}  // namespace vexo::app::shell
