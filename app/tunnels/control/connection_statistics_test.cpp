#include "app/tunnels/control/connection_statistics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/bridge/core_api.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/statistics_test_support.hpp"
#include "app/tunnels/store/connection_shape.hpp"

namespace vexo::app::tunnels {
namespace {

namespace id = bridge::id;
using namespace std::chrono_literals;
using testing::FakeCoreApi;
using testing::runUntil;
using statistics_testing::RecordedStatistics;

void settleChange(const bridge::Future<void>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  EXPECT_FALSE(f.failed());
}

using diagnostics::ConnectStatistics;

// The controller's hooks bound to the recorder.
class StatisticsHooksTest : public ::testing::Test {
 protected:
  ConnectStatistics vless() { return stats.shape("vless"); }
  RecordedStatistics stats;
  StatisticsHooks hooks = statisticsHooksOf(stats.recorder);
};

TEST(StatisticsHooks, WithStatisticsOffNothingIsCountedOrStored) {
  RecordedStatistics stats(false);
  StatisticsHooks hooks = statisticsHooksOf(stats.recorder);
  settleChange(hooks.recordAttempt(false, "vless"));
  settleChange(hooks.recordHandshake(250, "vless"));
  settleChange(hooks.recordFailure(true, "NoTraffic", "vless"));
  settleChange(hooks.recordAbandoned(true, "vless"));
  settleChange(hooks.countInboundDeath());
  EXPECT_FALSE(stats.day().has_value());
}

TEST_F(StatisticsHooksTest, AUserConnectWithAFirstProbeOf250ms) {
  // The attempt is not awaited by the connect: the outcome may come first.
  auto counting = hooks.recordAttempt(false, "vless");
  settleChange(hooks.recordHandshake(250, "vless"));
  settleChange(counting);
  const ConnectStatistics s = vless();
  EXPECT_EQ(s.manualAttempts, 1);
  EXPECT_EQ(s.handshakeMs, (std::array<std::int64_t, 5>{0, 1, 0, 0, 0}));
}

TEST_F(StatisticsHooksTest, AnAutomaticReconnectReplacedByAUserConnect) {
  settleChange(hooks.recordAttempt(true, "vless"));
  settleChange(hooks.recordAbandoned(true, "vless"));
  settleChange(hooks.recordAttempt(false, "vless"));
  ConnectStatistics expected;
  expected.autoAttempts = 1;
  expected.autoAbandoned = 1;
  expected.manualAttempts = 1;
  EXPECT_EQ(vless(), expected);
  settleChange(hooks.countInboundDeath());
  EXPECT_EQ(stats.day()->inboundDeaths, 1);
}

TEST(ConnectionStatisticsTest, ShapesComeFromTheCoreAndTwoTunnelsOfOneShapeShareTheirRecord) {
  FakeCoreApi core;
  TunnelShapeSources sources;
  sources.readEntries = [] {
    std::vector<ZaviraEntry> entries;
    for (const char* entryId : {"a", "b"}) {
      ClashZaviraEntry e;
      e.id = entryId;
      e.displayName = entryId;
      entries.push_back(e);
    }
    bridge::Promise<std::vector<ZaviraEntry>> p;
    p.set_value(entries);
    return p.future();
  };
  sources.readContent = [](std::string entryId) {
    bridge::Promise<std::optional<std::string>> p;
    p.set_value("proxies: [" + entryId + "]");
    return p.future();
  };
  core.answer(id::extract_connection_shape,
              bridge::ConnectionShape{"trojan", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  RecordedStatistics stats(
      true, [&](std::string tunnelId) -> bridge::Future<std::optional<diagnostics::StatisticsShape>> {
        auto resolving = shapeOfTunnelId(sources, core.api(), tunnelId);
        const std::optional<ShapeSummary> shape = co_await resolving;
        if (!shape) co_return std::nullopt;
        co_return diagnostics::StatisticsShape{shape->protocol, shape->transport, shape->tlsMode, shape->fingerprint};
      });
  const StatisticsHooks hooks = statisticsHooksOf(stats.recorder);
  settleChange(hooks.recordAttempt(false, "a"));
  settleChange(hooks.recordAttempt(true, "b"));
  settleChange(hooks.recordFailure(true, "ConnectFailed", "b"));
  const auto day = stats.day();
  ASSERT_TRUE(day.has_value());
  ASSERT_EQ(day->shapes.size(), 1u);
  EXPECT_EQ(day->shapes.begin()->first, (diagnostics::StatisticsShape{"trojan", "", "", ""}));
  const ConnectStatistics& s = day->shapes.begin()->second;
  EXPECT_EQ(s.manualAttempts, 1);
  EXPECT_EQ(s.autoAttempts, 1);
  EXPECT_EQ(s.autoFailures, 1);
  EXPECT_EQ(*s.errorClasses.find("ConnectFailed"), 1);
  EXPECT_EQ(core.calls(id::extract_connection_shape), 3);
}

// The controller over a fake core with the hooks bound to a day in memory
// (the shape of a tunnel is named after its id): a user connect of "a"
// replaced by the user's disconnect, then an automatic one of "b" whose
// configuration text is gone.
TEST(ConnectionStatisticsTest, TheControllerCountsThroughTheRecorderOnlyWhileStatisticsAreOn) {
  for (const bool on : {true, false}) {
    statistics_testing::ControllerInTempDir inDir;
    auto& rig = inDir.rig;
    auto& controller = rig.controller;
    auto& appState = rig.appState;
    rig.secrets->entries.erase(zaviraContentKey("b"));

    RecordedStatistics stats(on);
    controller.statisticsRecorder = statisticsHooksOf(stats.recorder);

    bridge::Promise<void> hook;
    controller.beforeConnectHook = [&] { return hook.future(); };
    auto replaced = controller.connect(store_testing::wireGuard("a"), &appState, false);
    auto stop = controller.disconnect();
    settleChange(stop);
    hook.set_value();
    settleChange(replaced);
    controller.beforeConnectHook = nullptr;
    auto failing = controller.connect(store_testing::wireGuard("b"), &appState, true);
    ASSERT_TRUE(runUntil([&] { return failing.ready(); }));
    testing::runPending();

    if (!on) {
      EXPECT_FALSE(stats.day().has_value());
      continue;
    }
    ConnectStatistics a;
    a.manualAttempts = 1;
    a.manualAbandoned = 1;
    ConnectStatistics b;
    b.autoAttempts = 1;
    b.autoFailures = 1;
    b.errorClasses.at("ConnectFailed") = 1;
    EXPECT_EQ(stats.shape("a"), a);
    EXPECT_EQ(stats.shape("b"), b);
  }
}

// Connects "a" as the user through a fake core that brings the tunnel up;
// the post-connect probe asks the core's delay of "PROXY".
void connectUp(control_testing::ControllerRig& rig, RecordedStatistics& stats) {
  rig.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  rig.controller.statisticsRecorder = statisticsHooksOf(stats.recorder);
  auto connect = rig.controller.connect(store_testing::wireGuard("a"), &rig.appState, false);
  settleChange(connect);
}

// A user connect that comes up: the first answer of the post-connect probe
// is the handshake time of the tunnel's shape; a negative delay counts the
// success without a time.
TEST(ConnectionStatisticsTest, TheFirstProbeAnswerOfAConnectIsItsHandshakeTime) {
  struct Case {
    std::uint32_t answer;  // the core's u32; the controller reads it signed
    std::array<std::int64_t, 5> buckets;
  };
  const std::vector<Case> cases = {
      {250, {0, 1, 0, 0, 0}},
      {99, {1, 0, 0, 0, 0}},
      {3000, {0, 0, 0, 0, 1}},
      {0xFFFFFFFFu, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    statistics_testing::ControllerInTempDir inDir;
    auto& rig = inDir.rig;
    rig.core.answer(id::ZaviraHandle_test_proxy_delay, c.answer);
    RecordedStatistics stats;
    connectUp(rig, stats);
    ASSERT_TRUE(runUntil([&] { return !rig.controller.statsSessionOpen(); }));
    testing::runPending();

    EXPECT_EQ(rig.core.calls(id::ZaviraHandle_test_proxy_delay), 1);
    ConnectStatistics expected;
    expected.manualAttempts = 1;
    expected.handshakeMs = c.buckets;
    EXPECT_EQ(stats.shape("a"), expected);
  }
}

// A probe that never answers, first at once and then 2, 4 and 8 s later,
// fails the attempt as "NoTraffic".
TEST(ConnectionStatisticsTest, AProbeWithoutAnswerFailsTheConnectAsNoTraffic) {
  statistics_testing::ControllerInTempDir inDir;
  auto& rig = inDir.rig;
  rig.core.fail(id::ZaviraHandle_test_proxy_delay,
                bridge::WgError{bridge::WgError::ZaviraInit{"wg-peer-drops-traffic"}});
  RecordedStatistics stats;
  connectUp(rig, stats);
  for (const auto wait : {2s, 4s, 8s}) {
    ASSERT_TRUE(rig.controller.statsSessionOpen());
    testing::runPending();
    rig.clock->advance(wait);
  }
  ASSERT_TRUE(runUntil([&] { return !rig.controller.statsSessionOpen(); }));
  testing::runPending();
  EXPECT_EQ(rig.core.calls(id::ZaviraHandle_test_proxy_delay), 4);
  ConnectStatistics expected;
  expected.manualAttempts = 1;
  expected.manualFailures = 1;
  expected.errorClasses.at("NoTraffic") = 1;
  EXPECT_EQ(stats.shape("a"), expected);
}

}  // namespace
}  // namespace vexo::app::tunnels
