#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using tunnels::ClashZaviraEntry;
using tunnels::EntryTime;
using tunnels::WireGuardZaviraEntry;
using tunnels::ZaviraEntry;
using corporate::CorporateConnectionsFile;
using corporate::CorporateController;
using corporate::corporatePasswordKey;
using shell::AppStateModel;
using shell::AppStateModelOptions;
using shell::ProviderScope;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

using store_testing::atSeconds;
using store_testing::fileText;
using store_testing::settle_models;
using store_testing::wireGuard;


// The six models built in start-up order, over one fake core.
struct Models {
  explicit Models(const fs::path& folder)
      : store([folder] { return folder / "tunnels.json"; }, secrets),
        list(store, clock),
        starter(core.api(), makeDnsContextHooks(core.api())),
        controller(starter, list, store, clock),
        appState(core.api(), appStateOptions()),
        corporate(controller, appState,
                  std::make_unique<CorporateConnectionsFile>([folder] { return folder / "corporate.json"; }, secrets)) {
  }
  AppStateModelOptions appStateOptions() { return control_testing::quietAppStateOptions(clock); }

  FakeCoreApi core;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store;
  ZaviraListModel list;
  ZaviraStarter starter;
  ActiveZaviraController controller;
  AppStateModel appState;
  CorporateController corporate;
};

class LongLivedModelsTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  Models m{fs::path(dir.path().toStdString())};
};

TEST_F(LongLivedModelsTest, TheControllerStartsIdleAndNamesTheEntryOfItsPhase) {
  EXPECT_TRUE(m.controller.idle());
  EXPECT_EQ(m.controller.connectGeneration(), 0u);
  EXPECT_EQ(m.controller.networkKind(), "other");
  int notifications = 0;
  QObject::connect(&m.controller, &ActiveZaviraController::changed, [&] { ++notifications; });
  const ZaviraEntry e = wireGuard("t1");
  const std::vector<std::pair<ZaviraPhase, std::optional<std::string>>> cases = {
      {PhaseConnecting{e}, "t1"},    {PhaseConnected{e, {}, std::nullopt}, "t1"},
      {PhaseDisconnecting{e}, "t1"}, {PhaseFailed{e, "boom", nullptr}, "t1"},  // failed with an entry keeps its id
      {PhaseIdle{}, std::nullopt},
  };
  for (const auto& [phase, expected] : cases) {
    m.controller.setPhase(phase);
    EXPECT_EQ(m.controller.activeZaviraId(), expected);
  }
  EXPECT_EQ(notifications, 5);
}

TEST_F(LongLivedModelsTest, TheCorporateControllerHooksTheConnectAndFollowsTheOffer) {
  EXPECT_TRUE(m.corporate.connections().empty());
  EXPECT_FALSE(m.corporate.corporateAvailable());
  ASSERT_TRUE(m.controller.beforeConnectHook);  // the corporate runtime steps aside first
  auto hook = m.controller.beforeConnectHook();
  settle_models(hook);
  EXPECT_FALSE(hook.failed());
  int notifications = 0;
  QObject::connect(&m.corporate, &CorporateController::changed, [&] { ++notifications; });
  m.controller.setPhase(PhaseConnecting{wireGuard("t")});
  m.controller.setPhase(PhaseConnected{wireGuard("t"), {}, std::nullopt});
  EXPECT_EQ(notifications, 0);  // nothing corporate runs: no news
  auto on = m.appState.setExperimentCorporateConnections(true);
  settle_models(on);
  EXPECT_TRUE(m.corporate.corporateAvailable());
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(corporatePasswordKey("c1"), "corp_password_c1");
  EXPECT_EQ(m.corporate.connectionsFile().file().filename(), "corporate.json");
}

TEST_F(LongLivedModelsTest, TheStartersHooksHandTheDnsContextToTheCore) {
  const auto& hooks = *m.starter.dnsHooks();
  EXPECT_EQ(hooks.networkDnsDetails(), std::nullopt);
  const auto region = hooks.systemRegionCode();
  if (region) {
    EXPECT_EQ(region->size(), 2u);
  }
  auto sent = hooks.setDnsContext("{\"region\":\"DE\"}");
  settle_models(sent);
  EXPECT_FALSE(sent.failed());
  EXPECT_EQ(m.core.calls(id::set_dns_context), 1);
  EXPECT_EQ(std::get<0>(m.core.lastArgs<std::string>(id::set_dns_context)), "{\"region\":\"DE\"}");
}

TEST_F(LongLivedModelsTest, TheScopeProvidesEachModelAndSubModelByType) {
  ProviderScope scope;
  scope.provide(m.controller.proxies());
  scope.provide(m.controller.trafficHistory());
  scope.provide(m.controller.connections());
  EXPECT_EQ(scope.find<TrafficHistoryModel>(), m.controller.trafficHistory().get());
  EXPECT_EQ(scope.find<ConnectionsModel>(), m.controller.connections().get());
  EXPECT_EQ(scope.find<ZaviraStore>(), nullptr);
}

}  // namespace
}  // namespace vexo::app::tunnels
