#include "app/routing/preset_hooks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/geo_fetch_error.hpp"
#include "app/routing/routing_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using Strings = std::vector<std::string>;
using testing::runUntil;

using test_support::failedWith;
using test_support::routingIssue;
using test_support::settledVoid;
using test_support::settledWith;

class PresetHooksTest : public ::testing::Test {
 protected:
  PresetHooksTest() {
    testing::ensureQtApp();
    services.sourceUrlsInUse = [this] { return settledWith(inUse); };
    services.forgetHolds = [this](const std::string& url) { forgotten.push_back(url); };
    services.runGeoFetch = [this](const std::string& preset, const std::string& reason) {
      geoRuns.push_back(preset + "/" + reason);
      return geoFails ? failedWith<void>("geo down at https://geo.example/x?token=1") : settledVoid();
    };
    services.activePresetId = [this] { return active; };
    services.pickNewActivePreset = [this] {
      ++picks;
      return settledVoid();
    };
    services.subscriptionsPresetDeleted = [this](const std::string& preset) { order.push_back("subs:" + preset); };
  }
  PresetHooks& hooks() {
    if (!made) made.emplace(model, services, [this](const std::string& line) { logs.push_back(line); });
    return *made;
  }

  RoutingIssuesModel model{[](const std::string&) {}};
  PresetHooks::Services services;
  std::optional<PresetHooks> made;
  std::vector<std::string> inUse{"https://used.example/list"};
  Strings forgotten, geoRuns, logs, order;
  bool geoFails = false;
  std::optional<std::string> active;
  int picks = 0;
};

TEST_F(PresetHooksTest, AStoreRunsTheGeoPassAndPrunesSourcesNoPresetUses) {
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://used.example/list"));
  model.add(routingIssue(RoutingIssueKind::missingAtConnect, "https://gone.example/list"));
  hooks().onPresetStored("Work");
  EXPECT_EQ(geoRuns, Strings{"Work/preset-stored"});
  EXPECT_EQ(forgotten, Strings{"https://gone.example/list"});
  ASSERT_EQ(model.issues().size(), 1u);
  EXPECT_EQ(model.issues()[0].key, "https://used.example/list");
  EXPECT_TRUE(logs.empty());
}

TEST_F(PresetHooksTest, FailuresAreLoggedWithoutAddressesAndTheIssuesStay) {
  geoFails = true;
  services.sourceUrlsInUse = [] { return failedWith<std::vector<std::string>>("no list"); };
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://gone.example/list"));
  hooks().onPresetStored("Work");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("geo-fetch (preset-stored): ")) << logs[0];
  EXPECT_EQ(logs[0].find("token"), std::string::npos) << logs[0];
  EXPECT_TRUE(logs[1].starts_with("the rows of sources no preset uses stay: ")) << logs[1];
  EXPECT_EQ(model.issues().size(), 1u);
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(PresetHooksTest, ADeleteResolvesTheStaleCheckAndPicksOnlyForTheActivePreset) {
  model.add(routingIssue(RoutingIssueKind::checkFailed, "stale-check:Work"));
  model.add(routingIssue(RoutingIssueKind::checkFailed, "stale-check:Home"));
  active = "Home";
  hooks().onPresetDeleted("Work");
  EXPECT_EQ(picks, 0);
  EXPECT_EQ(order, Strings{"subs:Work"});
  ASSERT_EQ(model.issues().size(), 1u);
  EXPECT_EQ(model.issues()[0].key, "stale-check:Home");
  hooks().onPresetDeleted("Home");
  EXPECT_EQ(picks, 1);
  EXPECT_TRUE(model.issues().empty());
}

TEST_F(PresetHooksTest, AFailedPickAndAThrowingSubscriptionsStepAreLogged) {
  active = "Work";
  services.pickNewActivePreset = [] { return failedWith<void>("core gone"); };
  services.subscriptionsPresetDeleted = [](const std::string&) { throw std::runtime_error("busy"); };
  model.add(routingIssue(RoutingIssueKind::checkFailed, "stale-check:Work"));
  hooks().onPresetDeleted("Work");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("[routing-hooks] the subscriptions' handling")) << logs[0];
  EXPECT_TRUE(logs[1].starts_with("picking a preset after a delete failed: ")) << logs[1];
  EXPECT_TRUE(model.issues().empty());
}

TEST_F(PresetHooksTest, InstalledOnThePresetsListThroughTheCore) {
  testing::FakeCoreApi core;
  core.answer(id::referenced_source_urls, Strings{"https://used.example/list"});
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
  auto fromCore = PresetHooks::coreServices(core.api());
  services.sourceUrlsInUse = fromCore.sourceUrlsInUse;
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://gone.example/list"));
  shell::PresetsListModel presets(core.api(), [](const std::string&) {});
  hooks().install(presets);
  auto deleting = presets.deletePreset("Work");
  ASSERT_TRUE(runUntil([&] { return deleting.ready() && model.issues().empty(); }));
  EXPECT_EQ(core.calls(id::referenced_source_urls), 1);
  EXPECT_EQ(forgotten, Strings{"https://gone.example/list"});
  // A failed look-up reaches the hooks as the guarded geo error.
  core.fail(id::referenced_source_urls, bridge::WgError{bridge::WgError::Clash{"x"}});
  bool guarded = false;
  auto failing = fromCore.sourceUrlsInUse();
  failing.then([&](const bridge::Future<std::vector<std::string>>& f) {
    try {
      f.get();
    } catch (const common::GeoFetchError&) {
      guarded = true;
    } catch (...) {
    }
  });
  ASSERT_TRUE(runUntil([&] { return failing.ready(); }));
  EXPECT_TRUE(guarded);
}

}  // namespace
}  // namespace vexo::app::routing
