// The holds' start-up steps on a context: the region flag (35), the active
// preset check (27), the other-VPN probe and record (37), the corporate
// load (38) and the automatic entries' sync (28) without their models.

#include "app/shell/root/startup_steps_holds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/root/startup_sequence.hpp"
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
  run(&startup_holds::loadCorporateStep);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(core.calls(id::corp_events), 0);
}

TEST_F(StartupHoldsSteps, TheCorporateLoadSubscribesOnceAndLogsAFailedRead) {
  QTemporaryDir dir;
  const std::filesystem::path folder(dir.path().toStdString());
  auto clock = std::make_shared<testing::ManualClock>();
  auto secrets = std::make_shared<uikit::FakeSecureStorage>();
  tunnels::ZaviraStore store([folder] { return folder / "tunnels.json"; }, secrets);
  tunnels::ZaviraListModel list(store, clock);
  tunnels::ZaviraStarter starter(core.api(), tunnels::makeDnsContextHooks(core.api()));
  tunnels::ActiveZaviraController controller(starter, list, store, clock);
  context.corporate = std::make_shared<corporate::CorporateController>(
      controller, *context.app_state,
      std::make_unique<corporate::CorporateConnectionsFile>([folder] { return folder / "corporate.json"; }, secrets));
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
