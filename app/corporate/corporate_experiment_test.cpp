// The corporate-connections experiment switch of the settings: every
// connection goes off before the experiment does, and the offer follows the
// stored switch and the region.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using Steps = std::vector<std::string>;

bridge::CorpEvent corpEventOf(const std::string& profileId, bridge::CorpState state) {
  return bridge::CorpEvent{profileId, std::move(state)};
}

class CorporateExperimentTest : public ::testing::Test, protected corporate_testing::CorporateRig {
 protected:
  CorporateExperimentTest() {
    corporate.setLogSink([this](const std::string& l) { log.push_back(l); });
    QObject::connect(&corporate, &CorporateController::changed, [this] { ++notified; });
    corporate.setSwitchOffCall([this](const std::string& profileId) {
      steps.push_back("off " + profileId + (core.calls(id::set_experiment_corporate_connections) ? " late" : ""));
      if (profileId == failingId)
        return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("gateway https://vpn.example/x gone")));
      return shell::settledFuture();
    });
  }
  ~CorporateExperimentTest() override { shell::setRegionBlocksCorporate(false); }
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(app::testing::runUntil([&] { return f.ready(); }));
    app::testing::runPending();
  }

  std::vector<std::string> log;
  Steps steps;
  std::string failingId;
  int notified = 0;
};

TEST_F(CorporateExperimentTest, TurningOffSwitchesEveryConnectionOffFirst) {
  appState.experimentCorporateConnections = true;
  corporate.refreshAvailability();
  ASSERT_TRUE(corporate.offered());
  corporate.onCorpEvent(corpEventOf("a", bridge::CorpState{bridge::CorpState::Connected{}}));
  corporate.onCorpEvent(corpEventOf("b", bridge::CorpState{bridge::CorpState::Off{}}));
  corporate.onCorpEvent(corpEventOf("c", bridge::CorpState{bridge::CorpState::Connecting{}}));
  failingId = "a";
  const int before = notified;
  auto switching = switchCorporateConnections(&corporate, appState, false);
  settle(switching);
  ASSERT_FALSE(switching.failed());
  // Both live ones, before the experiment; a failure does not hold the rest.
  EXPECT_EQ(steps, (Steps{"off a", "off c"}));
  EXPECT_EQ(log, (std::vector<std::string>{"[CorporateController] switching a off failed: gateway <url> gone"}));
  EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), 1);
  EXPECT_FALSE(appState.experimentCorporateConnections);
  EXPECT_FALSE(corporate.offered());
  EXPECT_EQ(notified, before + 1);
}

TEST_F(CorporateExperimentTest, TurningOnFollowsTheRegion) {
  struct Case {
    const char* name;
    bool regionBlocks;
    bool expectedOn;
  };
  const Case cases[] = {{"region allows", false, true}, {"region blocks", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::setRegionBlocksCorporate(c.regionBlocks);
    appState.experimentCorporateConnections = false;
    corporate.refreshAvailability();
    const int calls = core.calls(id::set_experiment_corporate_connections);
    auto switching = switchCorporateConnections(&corporate, appState, true);
    settle(switching);
    EXPECT_EQ(appState.experimentCorporateConnections, c.expectedOn);
    EXPECT_EQ(corporate.offered(), c.expectedOn);
    EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), calls + (c.expectedOn ? 1 : 0));
    EXPECT_TRUE(steps.empty());
  }
}

TEST_F(CorporateExperimentTest, WithoutAControllerTheSwitchGoesStraightToTheAppState) {
  auto switching = switchCorporateConnections(nullptr, appState, true);
  settle(switching);
  EXPECT_TRUE(appState.experimentCorporateConnections);
  EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), 1);
}

TEST_F(CorporateExperimentTest, ADisposedControllerNotifiesNobody) {
  corporate.dispose();
  appState.experimentCorporateConnections = true;
  corporate.refreshAvailability();
  EXPECT_TRUE(corporate.offered());
  EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace vexo::app::corporate
