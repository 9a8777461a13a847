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
using testing::FakeCoreApi;
using testing::runUntil;
using statistics_testing::MemoryStatistics;

void settleChange(const bridge::Future<void>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  EXPECT_FALSE(f.failed());
}

const ShapeSummary kVless{"vless", "", "", ""};
const ShapeSummary kTrojan{"trojan", "", "", ""};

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

}  // namespace
}  // namespace vexo::app::tunnels
