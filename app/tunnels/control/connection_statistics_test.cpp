#include "app/tunnels/control/connection_statistics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/bridge/core_api.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/statistics_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

namespace id = bridge::id;
using namespace std::chrono_literals;
using testing::FakeCoreApi;
using testing::runUntil;
using statistics_testing::MemoryStatistics;

void settleChange(const bridge::Future<void>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  EXPECT_FALSE(f.failed());
}

const ShapeSummary kVless{"vless", "", "", ""};
const ShapeSummary kTrojan{"trojan", "", "", ""};
const ShapeSummary kShapeOfA{"a", "", "", ""};
const ShapeSummary kShapeOfB{"b", "", "", ""};

TEST(ConnectionStatisticsTest, HandshakeBucketsByTheirUpperBounds) {
  const std::vector<std::pair<std::int64_t, std::size_t>> cases = {
      {-5, 0}, {0, 0}, {99, 0}, {100, 1}, {250, 1}, {299, 1}, {300, 2},
      {999, 2}, {1000, 3}, {2999, 3}, {3000, 4}, {600000, 4}};
  for (const auto& [ms, bucket] : cases) EXPECT_EQ(handshakeBucket(ms), bucket) << ms;
}

TEST(ConnectionStatisticsTest, EachOperationChangesItsCounterOfTheTunnelsShape) {
  struct Case {
    const char* name;
    std::function<bridge::Future<void>(const StatisticsRecorder&)> run;
    std::function<void(ConnectionShapeStatistics&)> expect;
  };
  const std::vector<Case> cases = {
      {"manual attempt", [](auto& r) { return recordAttempt(r, false, "vless"); },
       [](auto& s) { s.manualAttempts = 1; }},
      {"auto attempt", [](auto& r) { return recordAttempt(r, true, "vless"); }, [](auto& s) { s.autoAttempts = 1; }},
      {"manual failure with a class", [](auto& r) { return recordFailure(r, false, " ConnectFailed ", "vless"); },
       [](auto& s) {
         s.manualFailures = 1;
         s.errorClasses["ConnectFailed"] = 1;
       }},
      {"auto failure of blanks", [](auto& r) { return recordFailure(r, true, "  \t\xc2\xa0", "vless"); },
       [](auto& s) { s.autoFailures = 1; }},
      {"handshake 250 ms", [](auto& r) { return recordHandshake(r, 250, "vless"); },
       [](auto& s) { s.handshakeMs[1] = 1; }},
      {"handshake 3000 ms", [](auto& r) { return recordHandshake(r, 3000, "vless"); },
       [](auto& s) { s.handshakeMs[4] = 1; }},
      {"manual abandoned", [](auto& r) { return recordAbandoned(r, false, "vless"); },
       [](auto& s) { s.manualAbandoned = 1; }},
      {"auto abandoned", [](auto& r) { return recordAbandoned(r, true, "vless"); },
       [](auto& s) { s.autoAbandoned = 1; }},
  };
  for (const auto& c : cases) {
    MemoryStatistics stats;
    settleChange(c.run(stats.recorderByName()));
    ConnectionShapeStatistics expected;
    c.expect(expected);
    ASSERT_EQ(stats.day->shapes.size(), 1u) << c.name;
    EXPECT_EQ(stats.day->shapes[0].first, kVless) << c.name;
    EXPECT_EQ(stats.day->shapes[0].second, expected) << c.name;
    EXPECT_EQ(stats.stores, 1) << c.name;
  }
}

TEST(ConnectionStatisticsTest, NothingChangesWithoutAShapeOrATimeAndInboundDeathsNeedNoShape) {
  MemoryStatistics stats;
  const auto recorder = stats.recorderByName();
  settleChange(recordAttempt(recorder, false, "unknown"));
  settleChange(recordFailure(recorder, false, "ConnectFailed", "unknown"));
  settleChange(recordHandshake(recorder, std::nullopt, "vless"));
  EXPECT_TRUE(stats.day->shapes.empty());
  EXPECT_EQ(stats.stores, 0);
  settleChange(countInboundDeath(recorder));
  settleChange(countInboundDeath(recorder));
  EXPECT_EQ(stats.day->inboundDeaths, 2);
  EXPECT_TRUE(stats.day->shapes.empty());
  EXPECT_EQ(stats.stores, 2);
}

// The controller's hooks bound to a day kept in memory.
class StatisticsHooksTest : public ::testing::Test {
 protected:
  const ConnectionShapeStatistics* vless() const { return stats.day->findShape(kVless); }
  MemoryStatistics stats;
  StatisticsHooks hooks = statisticsHooksOf(stats.recorderByName());
};

TEST_F(StatisticsHooksTest, WithStatisticsOffNothingIsCountedOrStored) {
  stats.day.reset();
  settleChange(hooks.recordAttempt(false, "vless"));
  settleChange(hooks.recordHandshake(250, "vless"));
  settleChange(hooks.recordFailure(true, "NoTraffic", "vless"));
  settleChange(hooks.recordAbandoned(true, "vless"));
  settleChange(hooks.countInboundDeath());
  EXPECT_FALSE(stats.day.has_value());
  EXPECT_EQ(stats.changes, 0);
  EXPECT_EQ(stats.stores, 0);
}

TEST_F(StatisticsHooksTest, AUserConnectWithAFirstProbeOf250ms) {
  // The attempt is not awaited by the connect: the outcome may come first.
  auto counting = hooks.recordAttempt(false, "vless");
  settleChange(hooks.recordHandshake(250, "vless"));
  settleChange(counting);
  const auto* s = vless();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->manualAttempts, 1);
  EXPECT_EQ(s->handshakeMs, (std::array<std::int64_t, 5>{0, 1, 0, 0, 0}));
  EXPECT_EQ(stats.stores, 2);
}

TEST_F(StatisticsHooksTest, AnAutomaticReconnectReplacedByAUserConnect) {
  settleChange(hooks.recordAttempt(true, "vless"));
  settleChange(hooks.recordAbandoned(true, "vless"));
  settleChange(hooks.recordAttempt(false, "vless"));
  ConnectionShapeStatistics expected;
  expected.autoAttempts = 1;
  expected.autoAbandoned = 1;
  expected.manualAttempts = 1;
  ASSERT_NE(vless(), nullptr);
  EXPECT_EQ(*vless(), expected);
  settleChange(hooks.countInboundDeath());
  EXPECT_EQ(stats.day->inboundDeaths, 1);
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
  MemoryStatistics stats;
  const auto recorder =
      stats.recorder([&](std::string tunnelId) { return shapeOfTunnelId(sources, core.api(), tunnelId); });
  settleChange(recordAttempt(recorder, false, "a"));
  settleChange(recordAttempt(recorder, true, "b"));
  settleChange(recordFailure(recorder, true, "ConnectFailed", "b"));
  ASSERT_EQ(stats.day->shapes.size(), 1u);
  EXPECT_EQ(stats.day->shapes[0].first, kTrojan);
  const auto& s = stats.day->shapes[0].second;
  EXPECT_EQ(s.manualAttempts, 1);
  EXPECT_EQ(s.autoAttempts, 1);
  EXPECT_EQ(s.autoFailures, 1);
  EXPECT_EQ(s.errorClasses, (std::map<std::string, std::int64_t>{{"ConnectFailed", 1}}));
  EXPECT_EQ(core.calls(id::extract_connection_shape), 3);
}

TEST(ConnectionStatisticsTest, ChangesApplyInCallOrderAndAFailingRecorderStaysInside) {
  MemoryStatistics stats;
  // The first lookup answers last; the counts still land whole.
  std::vector<bridge::Promise<std::optional<ShapeSummary>>> held;
  const auto recorder = stats.recorder([&](std::string) {
    held.emplace_back();
    return held.back().future();
  });
  auto first = recordAttempt(recorder, false, "x");
  auto second = recordAbandoned(recorder, false, "x");
  ASSERT_TRUE(runUntil([&] { return held.size() == 1; }));
  testing::runPending();
  EXPECT_EQ(held.size(), 1u);  // the second waits for the first
  held[0].set_value(kVless);
  ASSERT_TRUE(runUntil([&] { return held.size() == 2; }));
  held[1].set_value(kVless);
  settleChange(first);
  settleChange(second);
  EXPECT_EQ(stats.day->findShape(kVless)->manualAttempts, 1);
  EXPECT_EQ(stats.day->findShape(kVless)->manualAbandoned, 1);

  StatisticsRecorder broken;
  std::vector<std::string> lines;
  broken.update = [](StatisticsRecorder::Change) {
    return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("disk full")));
  };
  broken.log = [&](const std::string& line) { lines.push_back(line); };
  settleChange(recordAttempt(broken, false, "x"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "statistics: the attempt was not recorded (runtime_error)");
}

TEST(ConnectionStatisticsTest, HeldSecondsAreClampedAndZeroChangesNothing) {
  MemoryStatistics stats;
  const auto recorder = stats.recorderByName();
  settleChange(addHeldSeconds(recorder, 600, "m1"));
  settleChange(addHeldSeconds(recorder, 200000, "m1"));
  settleChange(addHeldSeconds(recorder, -5, "m2"));
  settleChange(addHeldSeconds(recorder, 0, "m2"));
  EXPECT_EQ(stats.day->heldSeconds, (std::map<std::string, std::int64_t>{{"m1", 600 + 86400}}));
  EXPECT_EQ(stats.stores, 2);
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

    MemoryStatistics stats;
    if (!on) stats.day.reset();
    controller.statisticsRecorder = statisticsHooksOf(stats.recorderByName());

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
      EXPECT_EQ(stats.changes, 0);
      EXPECT_EQ(stats.stores, 0);
      continue;
    }
    ConnectionShapeStatistics a;
    a.manualAttempts = 1;
    a.manualAbandoned = 1;
    ConnectionShapeStatistics b;
    b.autoAttempts = 1;
    b.autoFailures = 1;
    b.errorClasses["ConnectFailed"] = 1;
    ASSERT_NE(stats.day->findShape(kShapeOfA), nullptr);
    ASSERT_NE(stats.day->findShape(kShapeOfB), nullptr);
    EXPECT_EQ(*stats.day->findShape(kShapeOfA), a);
    EXPECT_EQ(*stats.day->findShape(kShapeOfB), b);
    EXPECT_EQ(stats.stores, 4);
  }
}

// Connects "a" as the user through a fake core that brings the tunnel up;
// the post-connect probe asks the core's delay of "PROXY".
void connectUp(control_testing::ControllerRig& rig, MemoryStatistics& stats) {
  rig.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  rig.controller.statisticsRecorder = statisticsHooksOf(stats.recorderByName());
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
    MemoryStatistics stats;
    connectUp(rig, stats);
    ASSERT_TRUE(runUntil([&] { return !rig.controller.statsSessionOpen(); }));
    testing::runPending();

    EXPECT_EQ(rig.core.calls(id::ZaviraHandle_test_proxy_delay), 1);
    ConnectionShapeStatistics expected;
    expected.manualAttempts = 1;
    expected.handshakeMs = c.buckets;
    ASSERT_NE(stats.day->findShape(kShapeOfA), nullptr);
    EXPECT_EQ(*stats.day->findShape(kShapeOfA), expected);
  }
}

// A probe that never answers, first at once and then 2, 4 and 8 s later,
// fails the attempt as "NoTraffic".
TEST(ConnectionStatisticsTest, AProbeWithoutAnswerFailsTheConnectAsNoTraffic) {
  statistics_testing::ControllerInTempDir inDir;
  auto& rig = inDir.rig;
  rig.core.fail(id::ZaviraHandle_test_proxy_delay, bridge::WgError{bridge::WgError::ZaviraInit{"wg-peer-drops-traffic"}});
  MemoryStatistics stats;
  connectUp(rig, stats);
  for (const auto wait : {2s, 4s, 8s}) {
    ASSERT_TRUE(rig.controller.statsSessionOpen());
    testing::runPending();
    rig.clock->advance(wait);
  }
  ASSERT_TRUE(runUntil([&] { return !rig.controller.statsSessionOpen(); }));
  testing::runPending();
  EXPECT_EQ(rig.core.calls(id::ZaviraHandle_test_proxy_delay), 4);
  ConnectionShapeStatistics expected;
  expected.manualAttempts = 1;
  expected.manualFailures = 1;
  expected.errorClasses["NoTraffic"] = 1;
  ASSERT_NE(stats.day->findShape(kShapeOfA), nullptr);
  EXPECT_EQ(*stats.day->findShape(kShapeOfA), expected);
}

}  // namespace
}  // namespace vexo::app::tunnels
