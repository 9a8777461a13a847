#include "app/root/startup_steps_geo.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>

#include "app/routing/routing_issues_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace startup_geo_test {

namespace id = bridge::id;
using tunnels::RoutingIssueKind;

class StartupGeoSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    const std::filesystem::path root = dir_.path().toStdString();
    std::filesystem::create_directories(root / "assets" / "geo");
    std::ofstream(root / "assets" / "geo" / "dbip-country-lite.mmdb") << "shipped";
    context_.api = &core_.api();
    context_.app_support = root / "support";
    context_.assets_folder = root / "assets";
    context_.routing_issues = std::make_shared<routing::RoutingIssuesModel>([](const std::string&) {});
  }

  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }

  QTemporaryDir dir_;
  testing::FakeCoreApi core_;
  StartupContext context_;
};

TEST_F(StartupGeoSteps, TheRetiredSlotCleanUpRunsBesideStartUpAndListsItsFailure) {
  auto held = core_.hold(id::clean_retired_geo_slots);
  core_.fail(id::clean_retired_geo_slots, bridge::WgError{bridge::WgError::Clash{"read-only"}});
  auto step = retiredGeoSlotsStep(context_);
  settle(step);  // not waiting for the core
  ASSERT_TRUE(testing::runUntil([&] { return held.waiting() == 1; }));
  EXPECT_TRUE(context_.routing_issues->issues().empty());
  held.release();
  ASSERT_TRUE(testing::runUntil([&] { return !context_.routing_issues->issues().empty(); }));
  EXPECT_EQ(context_.routing_issues->indexOf(RoutingIssueKind::cleanupFailed, "cleanup:retired"), 0);
}

TEST_F(StartupGeoSteps, TheSlotRewriteWaitsForTheDatabaseThenWritesTheLoadedCopy) {
  const auto rewrite = geoIpSlotRewrite(context_);
  settle(rewrite());
  EXPECT_EQ(core_.calls(id::store_dbip_geoip), 0);

  core_.answer(id::geo_load_db, std::uint64_t{7});
  core_.answer(id::store_dbip_geoip, std::uint64_t{7});
  auto step = countryDatabaseStep(context_);
  settle(step);
  auto ready = context_.country_database->ready();
  settle(ready);
  settle(rewrite());
  EXPECT_EQ(core_.calls(id::store_dbip_geoip), 1);
  const auto [bytes] = core_.lastArgs<std::vector<std::uint8_t>>(id::store_dbip_geoip);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "shipped");
}

}  // namespace startup_geo_test
}  // namespace vexo::app::shell
