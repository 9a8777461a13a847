// The corporate-connections experiment switch of the settings: the offer
// follows the stored switch and the region.

#include <gtest/gtest.h>

#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_test_support.hpp"

namespace vexo::app::corporate {
namespace {

namespace id = bridge::id;

// The constructor hooks the counter to changed, so notified grows by one for each emission during
// a test.
class CorporateExperimentTest : public ::testing::Test, protected corporate_testing::CorporateRig {
 protected:
  CorporateExperimentTest() {
    QObject::connect(&corporate, &CorporateController::changed, [this] { ++notified; });
  }
  // The region flag is set through a free function and not through the fixture, so it is put back
  // here; left blocked, it could decide the next test.
  ~CorporateExperimentTest() override { shell::setRegionBlocksCorporate(false); }
  int notified = 0;
};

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
    corporate.onSettingsChanged();
    // Counted after onSettingsChanged, so that just the calls made by setCorporateExperiment
    // matter: one more when the region allows the switch, none when it blocks it.
    const int calls = core.calls(id::set_experiment_corporate_connections);
    settle(corporate.setCorporateExperiment(true));
    EXPECT_EQ(appState.experimentCorporateConnections, c.expectedOn);
    EXPECT_EQ(corporate.corporateAvailable(), c.expectedOn);
    EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), calls + (c.expectedOn ? 1 : 0));
  }
}

TEST_F(CorporateExperimentTest, ADisposedControllerNotifiesNobody) {
  corporate.dispose();
  // The setting changes after dispose, so a controller that still reported changes would raise
  // notified above 0.
  appState.experimentCorporateConnections = false;
  corporate.onSettingsChanged();
  EXPECT_FALSE(corporate.corporateAvailable());
  EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace vexo::app::corporate
