// The holds' start-up steps on a context: the region flag (35), the active
// preset check (27), the other-VPN probe and record (37), the corporate
// controller (36) and load (38) and the automatic entries' sync (28)
// without their models.

#include "app/root/startup_steps_holds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/status_item_bridge.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using Lines = std::vector<std::string>;

class StartupHoldsSteps : public ::testing::Test {
 protected:
  StartupHoldsSteps() {
    context.api = &core.api();
    context.app_state = std::make_shared<AppStateModel>(core.api());
    context.holds_log = [this](const std::string& l) { log.push_back(l); };
  }
  ~StartupHoldsSteps() override { setRegionBlocksCorporate(false); }
  void run(bridge::Future<void> (*step)(StartupContext&)) {
    auto done = step(context);
    ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
    EXPECT_FALSE(done.failed());
  }

  testing::FakeCoreApi core;
  StartupContext context;
  Lines log;
};

TEST_F(StartupHoldsSteps, TheRegionStepSetsTheProcessWideFlag) {
  const struct {
    std::optional<std::int64_t> id;
    bool blocked;
  } cases[] = {{244, true}, {94, false}, {std::nullopt, false}};
  context.app_state->experimentCorporateConnections = true;
  for (const auto& c : cases) {
    context.nation_geo_id = [&] { return c.id; };
    run(&startup_holds::regionStep);
    EXPECT_EQ(context.region_blocks_corporate, c.blocked);
    EXPECT_EQ(regionBlocksCorporate(), c.blocked);
    EXPECT_EQ(context.app_state->corporateConnectionsAvailable(), !c.blocked);
  }
  context.nation_geo_id = []() -> std::optional<std::int64_t> { throw std::runtime_error("no kernel32"); };
  run(&startup_holds::regionStep);
  EXPECT_FALSE(regionBlocksCorporate());
  EXPECT_EQ(log, Lines{"region: the system region could not be read (runtime_error)"});
}

TEST_F(StartupHoldsSteps, ADeletedActivePresetIsClearedAtStart) {
  context.app_state->activePresetId = "deleted";
  bridge::PresetSummary kept;
  kept.id = "kept";
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{kept});
  run(&startup_holds::ensureActivePresetStep);
  EXPECT_EQ(context.app_state->activePresetId, std::nullopt);
  EXPECT_EQ(core.calls(id::set_active_preset), 1);
  EXPECT_TRUE(log.empty());
}

TEST_F(StartupHoldsSteps, TheOtherVpnStepStartsTheProbeAndProvidesAnEmptyRecord) {
  run(&startup_holds::otherVpnStep);
  ASSERT_TRUE(context.other_vpn_at_start);
  ASSERT_TRUE(context.other_vpn_at_start->ready());
  EXPECT_TRUE(context.other_vpn_at_start->get().empty());
  ASSERT_TRUE(context.other_vpn_hold);
  EXPECT_TRUE(context.other_vpn_hold->empty());
  EXPECT_EQ(context.providers.find<OtherVpnStartHold>(), context.other_vpn_hold.get());
}

TEST_F(StartupHoldsSteps, StepsWhoseModelsAreNotMadeYetDoNothing) {
  run(&startup_holds::syncAutoEntriesStep);
  run(&startup_holds::corporateControllerStep);
  run(&startup_holds::loadCorporateStep);
  EXPECT_FALSE(context.corporate);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(core.calls(id::corp_events), 0);
}

// The tunnel models a corporate controller stands on, in a temporary folder.
struct TunnelModels {
  explicit TunnelModels(const bridge::CoreApi& api)
      : starter(api, tunnels::makeDnsContextHooks(api)),
        controller(std::make_shared<tunnels::ActiveZaviraController>(starter, list, store, clock)) {}
  QTemporaryDir dir;
  std::filesystem::path folder{dir.path().toStdString()};
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  tunnels::ZaviraStore store{[this] { return folder / "tunnels.json"; }, secrets};
  tunnels::ZaviraListModel list{store, clock};
  tunnels::ZaviraStarter starter;
  std::shared_ptr<tunnels::ActiveZaviraController> controller;
};

TEST_F(StartupHoldsSteps, TheCorporateControllerComesWithItsHookAndTrayView) {
  TunnelModels m(core.api());
  const std::filesystem::path& folder = m.folder;
  context.controller = m.controller;
  context.secrets = m.secrets;
  context.app_support = folder;
  std::ofstream(folder / "corporate.json") << R"({"version":1,"items":[{"id":"c1","name":"Office"}]})";
  run(&startup_holds::corporateControllerStep);
  ASSERT_TRUE(context.corporate);
  EXPECT_EQ(context.providers.find<corporate::CorporateController>(), context.corporate.get());
  EXPECT_TRUE(context.controller->beforeConnectHook);
  run(&startup_holds::loadCorporateStep);
  auto tray = context.providers.share<CorporateTraySource>();
  ASSERT_TRUE(tray && tray->profiles);
  const auto lines = tray->profiles();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "Office");
  EXPECT_EQ(lines[0].state, CorpTrayState::off);
  EXPECT_FALSE(lines[0].keptOn);
  context.corporate.reset();
  context.providers.provide(std::shared_ptr<corporate::CorporateController>());
  context.controller.reset();
}

TEST_F(StartupHoldsSteps, TheCorporateLoadSubscribesOnceAndLogsAFailedRead) {
  TunnelModels m(core.api());
  const std::filesystem::path& folder = m.folder;
  context.corporate = std::make_shared<corporate::CorporateController>(
      *m.controller, *context.app_state,
      std::make_unique<corporate::CorporateConnectionsFile>([folder] { return folder / "corporate.json"; }, m.secrets));
  run(&startup_holds::loadCorporateStep);
  EXPECT_EQ(core.calls(id::corp_events), 1);
  EXPECT_TRUE(log.empty());

  std::ofstream(folder / "corporate.json") << "{not json";
  run(&startup_holds::loadCorporateStep);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("corporate connections: load failed: corporate.json: ")) << log[0];
  EXPECT_TRUE(context.corporate->connections().empty());
  EXPECT_EQ(core.calls(id::corp_events), 1);
  context.corporate.reset();
}

}  // namespace
}  // namespace vexo::app::shell
