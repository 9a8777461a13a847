// The routing start-up steps on a context: the issues model (12), then the
// controller's routing hooks and the screens' presets list with its hooks
// (34).

#include "app/root/startup_steps_routing.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/common/state_files.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace startup_routing_test {

using StartupRoutingSteps = testing_support::StartupStepTest;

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

TEST_F(StartupRoutingSteps, TheGeoSchedulerReadsItsHoldsItsTriggersRunTheFirstPassAndTheHooksUseIt) {
  const std::string list = "https://lists.test/a.txt";
  const auto holds = *context.app_support / "geo_fetch_holds.json";
  auto writing = common::writeTextAtomically(
      holds, QStringLiteral(R"({"failed": {"https://lists.test/a.txt": {"until": "2026-01-01T00:20:00Z",
          "consecutiveFailures": 1, "route": "direct"}}})"));
  ASSERT_TRUE(testing::runUntil([&] { return writing.ready(); }));
  auto clock = std::make_shared<testing::ManualClock>();
  context.geo_clock = clock;
  context.app_state->activePresetId = "p";
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  core.answer(bridge::id::stale_sources, std::vector<bridge::StaleSource>{{list, bridge::SourceRole::list, true}});
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  run(&startup_routing::routingIssuesStep);
  run(&startup_routing::geoStartupWorkStep);
  run(&startup_routing::geoFetchSchedulerStep);
  ASSERT_TRUE(context.geo_fetch);
  EXPECT_EQ(context.geo_fetch->failed().count(list), 1u);  // the saved hold came back
  run(&startup_routing::geoFetchTriggerStep);
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::stale_sources) >= 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::stale_sources)), "p");
  EXPECT_EQ(core.calls(bridge::id::download_source), 0);  // held

  // The periodic pass comes on the clock, after the hold ended: the download
  // goes direct (no tunnel) and the hold is forgotten in the file too.
  clock->advance(std::chrono::hours(6));
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::download_source) >= 1; }));
  EXPECT_FALSE(std::get<2>(core.lastArgs<std::string, bridge::SourceRole, std::optional<std::uint16_t>>(
                               bridge::id::download_source))
                   .has_value());
  EXPECT_TRUE(testing::runUntil([&] { return context.geo_fetch->failed().empty(); }));

  // The controller's and the presets' hooks are the scheduler's.
  run(&startup_routing::routingHooksStep);
  ASSERT_TRUE(context.controller->routingHooks.has_value());
  auto before = context.controller->routingHooks->beforeConnect();
  EXPECT_TRUE(testing::runUntil([&] { return before.ready(); }));
  const int checks = core.calls(bridge::id::stale_sources);
  context.presets->onPresetStored("q");
  EXPECT_TRUE(testing::runUntil([&] { return core.calls(bridge::id::stale_sources) > checks; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::stale_sources)), "q");
}

}  // namespace startup_routing_test
}  // namespace vexo::app::shell
