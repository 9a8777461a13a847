// The routing start-up steps on a context: the issues model (12), then the
// controller's routing hooks and the screens' presets list with its hooks
// (34).

#include "app/shell/root/startup_steps_routing.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/routing/routing_issues_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/root/startup_sequence.hpp"
#include "app/shell/root/startup_steps_tunnels.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace startup_routing_test {

class StartupRoutingSteps : public ::testing::Test {
 protected:
  StartupRoutingSteps() {
    testing::ensureQtApp();
    context.api = &core.api();
    context.secrets = std::make_shared<uikit::FakeSecureStorage>();
    context.app_support = std::filesystem::path(dir.path().toStdString());
    context.app_state = std::make_shared<AppStateModel>(core.api());
  }
  void run(bridge::Future<void> (*step)(StartupContext&)) {
    auto done = step(context);
    ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
    EXPECT_FALSE(done.failed());
  }

  QTemporaryDir dir;
  testing::FakeCoreApi core;
  StartupContext context;
};

TEST_F(StartupRoutingSteps, TheIssuesModelTheControllersHooksAndThePresetsListAreMadeAndProvided) {
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  core.answer(bridge::id::referenced_source_urls, std::vector<std::string>{});
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  ASSERT_TRUE(context.controller);
  run(&startup_routing::routingIssuesStep);
  run(&startup_routing::routingHooksStep);
  EXPECT_NE(context.providers.find<routing::RoutingIssuesModel>(), nullptr);
  auto* presets = context.providers.find<PresetsListModel>();
  ASSERT_NE(presets, nullptr);
  ASSERT_TRUE(context.controller->routingHooks.has_value());
  EXPECT_TRUE(context.controller->routingHooks->beforeConnect);
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::list_presets) >= 1; }));

  // A deleted preset runs the hooks: the sources still in use are read to
  // prune the issues of the others.
  core.answer(bridge::id::delete_preset, true);
  auto deleting = presets->deletePreset("Old");
  ASSERT_TRUE(testing::runUntil([&] { return deleting.ready(); }));
  EXPECT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::referenced_source_urls) >= 1; }));
}

TEST_F(StartupRoutingSteps, WithoutAControllerThePresetsListStillGetsItsHooks) {
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  run(&startup_routing::routingIssuesStep);
  run(&startup_routing::routingHooksStep);
  EXPECT_NE(context.providers.find<PresetsListModel>(), nullptr);
  EXPECT_FALSE(context.connect_routing_hooks);
}

}  // namespace startup_routing_test
}  // namespace vexo::app::shell
