// The running tunnel's three sub-models: traffic history, proxy groups and
// the merge of live connections.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/connections_model.hpp"
#include "app/tunnels/control/traffic_history_model.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {
namespace sub_models_test {

using namespace std::chrono_literals;
using TimePoint = common::Clock::TimePoint;

// Equals 1767225600000 ms, the engine time used in the proxies view test, so that test can state
// its expected times from kBase.
const TimePoint kBase = TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01

TimePoint at(int second) { return kBase + std::chrono::seconds(second); }

// Rule MATCH over the chain proxy-a gives the proxy route, so a test changes them only when the
// route matters. Without startSecond the start stays unset, and merge then falls back to its own
// time.
bridge::ConnectionInfo live(const std::string& cid, std::optional<int> startSecond, std::uint64_t up = 0,
                            std::uint64_t down = 0) {
  bridge::ConnectionInfo c;
  c.id = cid;
  c.upload = up;
  c.download = down;
  c.chains = {"proxy-a"};
  c.rule = "MATCH";
  // Written as text because that is how a start reaches merge; whole seconds come back exactly,
  // which the equality checks on startedAt rely on.
  if (startSecond) c.start = entryTimeText(std::chrono::time_point_cast<std::chrono::microseconds>(at(*startSecond)));
  return c;
}

TEST(TrafficHistoryModelTest, DeltasAreClampedAndTheFirstTickCountsNothing) {
  testing::ensureQtApp();
  TrafficHistoryModel t;
  QSignalSpy spy(&t, &TrafficHistoryModel::changed);
  t.add(1000, 50);
  // add takes received first, while TrafficSample holds sent first. Here sent moves from 50 to 80
  // and received from 1000 back to 400, so the sample is {30, 0}; the next tick starts from 400
  // and gives {0, 100}.
  t.add(400, 80);  // a restarted engine: received goes back
  t.add(500, 80);
  ASSERT_EQ(t.samples().size(), 3u);
  EXPECT_EQ(t.samples()[0], (TrafficSample{0, 0}));
  EXPECT_EQ(t.samples()[1], (TrafficSample{30, 0}));
  EXPECT_EQ(t.samples()[2], (TrafficSample{0, 100}));
  EXPECT_EQ(t.lastReceived(), 500u);
  EXPECT_EQ(t.lastSent(), 80u);
  EXPECT_EQ(spy.count(), 3);
  // Over the last 500 the raw delta would be 2^64 - 501, far above kMaxDelta of 2^62, so it is cut
  // to that.
  t.add(~std::uint64_t{0}, 80);  // a corrupt counter is cut, never wraps
  EXPECT_EQ(t.samples().back().received, TrafficHistoryModel::kMaxDelta);
  t.reset();
  EXPECT_TRUE(t.samples().empty());
  EXPECT_EQ(t.lastSent(), std::nullopt);
  EXPECT_EQ(spy.count(), 5);
}

TEST(TrafficHistoryModelTest, SixtyOneTicksKeepTheNewestSixty) {
  testing::ensureQtApp();
  TrafficHistoryModel t;
  // The squares make each delta different: tick i moves 2i - 1 bytes, so 61 ticks give 0, 1, 3 and
  // so on up to 119. A window that dropped the wrong end would show other values at front and
  // back.
  for (std::uint64_t i = 0; i <= 60; ++i) t.add(i * i, 0);
  ASSERT_EQ(t.samples().size(), 60u);
  EXPECT_EQ(t.samples().front().received, 1u * 1 - 0);  // the first (0) dropped
  EXPECT_EQ(t.samples().back().received, 60u * 60 - 59 * 59);
}

TEST(ZaviraProxiesModelTest, TheViewKeepsTheEngineOrderAndTurnsMillisecondsIntoTimes) {
  bridge::ProxiesSnapshot s;
  bridge::AutoGroupState a{"auto-sub1", "b", {}};
  // The times arrive as milliseconds: 1767225600000 is kBase and 1767225601500 is 1.5 s later,
  // which checks that the part below a second survives.
  a.members.push_back({"b", bridge::AutoMemberStatus::current, std::nullopt, 42, 1767225600000, 5000, 1767225601500});
  a.members.push_back({"c", bridge::AutoMemberStatus::paused, 1767225660000, std::nullopt, std::nullopt, std::nullopt,
                       ~std::uint64_t{0}});
  // With Zeta before Alpha, a view that sorted its groups would fail the checks below. The
  // proxies, by contrast, become a map keyed by name, and their third field has no place in it.
  s.groups.push_back({"Zeta", {bridge::ProxyGroupKind::Selector{}}, "a", {"a", "b"}, std::nullopt});
  s.groups.push_back({"Alpha", {bridge::ProxyGroupKind::Other{"Relay"}}, "b", {"b", "c"}, a});
  s.proxies = {{"b", "Trojan", true}, {"a", "Vmess", false}};
  const ProxiesView v = proxiesViewOf(s);
  ASSERT_EQ(v.groups.size(), 2u);
  EXPECT_EQ(v.groups[0].name, "Zeta");
  EXPECT_EQ(v.groups[1].kind, (bridge::ProxyGroupKind{bridge::ProxyGroupKind::Other{"Relay"}}));
  ASSERT_TRUE(v.groups[1].autoGroup);
  const auto& m = v.groups[1].autoGroup->members;
  EXPECT_EQ(m[0].ping, 42);
  EXPECT_EQ(m[0].pingAt, kBase);
  EXPECT_EQ(m[0].speedAt, kBase + 1500ms);
  EXPECT_EQ(m[1].pausedUntil, at(60));
  EXPECT_EQ(m[1].speedAt, std::nullopt);  // beyond any clock: no time
  EXPECT_EQ(v.proxies, (std::map<std::string, std::string>{{"a", "Vmess"}, {"b", "Trojan"}}));
}

TEST(ZaviraProxiesModelTest, ASnapshotEndsTheSelectionsAndKeepsTheDelaysTheResetClearsAll) {
  testing::ensureQtApp();
  ZaviraProxiesModel p;
  QSignalSpy spy(&p, &ZaviraProxiesModel::changed);
  p.setDelay("a", 120);
  // A delay of nullopt still holds an entry, so delays() counts two after the snapshot.
  p.setDelay("b", std::nullopt);
  p.setSelecting("Zeta", true);
  p.applySnapshot(ProxiesView{}, bridge::ProxiesSnapshot{});
  EXPECT_TRUE(p.snapshot().has_value());
  EXPECT_TRUE(p.engineSnapshot().has_value());
  EXPECT_TRUE(p.selecting().empty());
  EXPECT_EQ(p.delays().size(), 2u);
  EXPECT_EQ(p.delays().at("a"), 120);
  p.reset();
  EXPECT_FALSE(p.snapshot().has_value());
  EXPECT_FALSE(p.engineSnapshot().has_value());
  EXPECT_TRUE(p.delays().empty());
  // Two delays, one selection, one snapshot and one reset make five signals.
  EXPECT_EQ(spy.count(), 5);
}

TEST(RouteKindTest, RulesAndChainsDecideTheRoute) {
  struct Case {
    std::string rule;
    std::vector<std::string> chains;
    RouteKind expected;
  };
  // A rule blocks when reject is only part of it, so Reject-Drop does; a chain entry has to be the
  // whole word, so REJECT-DROP does not. Direct counts only as the last entry: proxy-a then direct
  // is direct, the reverse is proxy.
  const std::vector<Case> cases = {
      {"RuleSet(ads)-reject", {"DIRECT"}, RouteKind::block},  // the rule wins whatever the chains
      {"Reject-Drop", {}, RouteKind::block},
      {"MATCH", {"proxy-a", "reject"}, RouteKind::block},
      {"MATCH", {"proxy-a", "direct"}, RouteKind::direct},
      {"MATCH", {"direct", "proxy-a"}, RouteKind::proxy},  // only the last one counts for direct
      {"MATCH", {"REJECT-DROP"}, RouteKind::proxy},        // a chain must equal REJECT
      {"MATCH", {}, RouteKind::proxy},
  };
  for (const auto& c : cases) {
    bridge::ConnectionInfo info;
    info.rule = c.rule;
    info.chains = c.chains;
    EXPECT_EQ(routeKindOf(info), c.expected) << c.rule << " / " << c.chains.size();
  }
}

class ConnectionsModelTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureQtApp(); }
  ConnectionsModel model;
};

TEST_F(ConnectionsModelTest, FirstSightFixesTheRecordLaterSnapshotsMoveOnlyTheCounts) {
  QSignalSpy spy(&model, &ConnectionsModel::changed);
  bridge::ConnectionInfo c = live("c1", 5, 10, 20);
  c.host = "example.org";
  c.destination_port = 443;
  c.rule_payload = "example.org";
  // Three kinds of start in one snapshot: a readable one, none, and text that does not parse. Only
  // c1 keeps a time of its own.
  model.merge({c, live("c2", std::nullopt),
               [] {
                 auto bad = live("c3", std::nullopt);
                 bad.start = "not a time";
                 return bad;
               }()},
              at(100));
  ASSERT_EQ(model.connections().size(), 3u);
  const ConnectionRecord& first = model.connections().at("c1");
  EXPECT_EQ(first.startedAt, at(5));
  EXPECT_EQ(first.host, "example.org");
  EXPECT_EQ(first.port, 443u);
  EXPECT_EQ(first.route, RouteKind::proxy);
  EXPECT_EQ(model.connections().at("c2").startedAt, at(100));  // no start: the merge time
  EXPECT_EQ(model.connections().at("c3").startedAt, at(100));  // unreadable start: the same

  bridge::ConnectionInfo later = c;
  later.upload = 11;
  later.download = 25;
  later.host = "other.example";
  // DIRECT as the last chain would give the direct route if merge worked it out again; the check
  // below expects proxy.
  later.chains = {"DIRECT"};
  model.merge({later}, at(101));
  const ConnectionRecord& now = model.connections().at("c1");
  EXPECT_EQ(now.upload, 11u);
  EXPECT_EQ(now.download, 25u);
  EXPECT_EQ(now.host, "example.org");
  EXPECT_EQ(now.route, RouteKind::proxy);  // never recomputed
  // c2 is missing from this snapshot, which is what closes it, at the time given to the merge.
  EXPECT_EQ(model.connections().at("c2").closedAt, at(101));

  // c2 comes back: its counts follow, it stays closed at its first closing.
  model.merge({later, live("c2", std::nullopt, 7, 8)}, at(102));
  EXPECT_EQ(model.connections().at("c2").upload, 7u);
  EXPECT_EQ(model.connections().at("c2").closedAt, at(101));
  EXPECT_EQ(model.connections().at("c3").closedAt, at(101));
  model.merge({later}, at(103));
  EXPECT_EQ(model.connections().at("c2").closedAt, at(101));
  // Each merge signals once, even the last one, which changes no record.
  EXPECT_EQ(spy.count(), 4);
}

TEST_F(ConnectionsModelTest, OverTheCapClosedOnesGoFirstOldestFirst) {
  struct Case {
    const char* name;
    int open;    // open ones started at seconds 100, 101, ...
    int closed;  // closed ones started at seconds 0, 1, ...
    int added;   // new ones in the last snapshot, started at 1000, 1001, ...
    std::size_t kept;
    int closedLeft;
  };
  // In the second case 45 open and 10 closed make 55, so the five oldest closed go and closed5
  // leads. In the last, 48 + 2 + 5 make 55 too: both closed go, then open0 to open2.
  const std::vector<Case> cases = {
      {"60 new into an empty model", 0, 0, 60, 50, 0},
      {"45 open and 10 closed", 45, 10, 0, 50, 5},
      {"an empty snapshot closes all and removes nothing", 0, 50, 0, 50, 50},
      {"too few closed: the oldest open go too", 48, 2, 5, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one model, so records of the case before would count toward the cap.
    model.reset();
    std::vector<bridge::ConnectionInfo> first;
    for (int i = 0; i < c.closed; ++i) first.push_back(live("closed" + std::to_string(i), i));
    // The ones to be closed first appear here as open; the next merge leaves them out, and that
    // closes them at 600.
    model.merge(first, at(500));
    std::vector<bridge::ConnectionInfo> next;
    for (int i = 0; i < c.open; ++i) next.push_back(live("open" + std::to_string(i), 100 + i));
    for (int i = 0; i < c.added; ++i) next.push_back(live("new" + std::to_string(i), 1000 + i));
    model.merge(next, at(600));
    const auto records = model.byStart();
    ASSERT_EQ(records.size(), c.kept);
    int closedLeft = 0;
    for (const auto& r : records) closedLeft += r.closedAt ? 1 : 0;
    EXPECT_EQ(closedLeft, c.closedLeft);
    if (c.closedLeft > 0 && c.closedLeft < c.closed) {
      EXPECT_EQ(records.front().id, "closed" + std::to_string(c.closed - c.closedLeft));  // the oldest went
    }
    if (c.added > 0) {
      EXPECT_EQ(records.back().id, "new" + std::to_string(c.added - 1));
      // Works out how many open ones had to go: in the last case 48 + 5 - 50 = 3, so open0, the
      // oldest, must be among them.
      const int openGone = c.open + c.added - static_cast<int>(c.kept);
      if (openGone > 0 && c.open > 0) {
        EXPECT_FALSE(model.connections().contains("open0"));
      }
      if (c.open == 0) {
        EXPECT_EQ(records.front().id, "new" + std::to_string(c.added - 50));
      }
    }
  }
}

TEST(ConnectionTrimOrderTest, ClosedFirstThenTheEarlierStart) {
  auto record = [](int start, bool closed) {
    ConnectionRecord r;
    r.startedAt = at(start);
    if (closed) r.closedAt = at(start + 1);
    return r;
  };
  // A negative sign means a is trimmed before b.
  const struct {
    const char* what;
    ConnectionRecord a, b;
    int sign;
  } cases[] = {
      {"closed late before open early", record(900, true), record(1, false), -1},
      {"open early after closed late", record(1, false), record(900, true), 1},
      {"both open: earlier first", record(1, false), record(2, false), -1},
      {"both closed: earlier first", record(5, true), record(2, true), 1},
      {"same start, both open", record(3, false), record(3, false), 0},
  };
  for (const auto& c : cases) {
    const int got = connectionTrimOrder(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test fixes only the sign, not the size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.what;
  }
  EXPECT_EQ(chainEntryUpperCase("Reject"), "REJECT");
  EXPECT_EQ(chainEntryUpperCase("dIrEcT"), "DIRECT");
}

TEST_F(ConnectionsModelTest, FiftyThreeBecomeFiftyLosingTheClosedLateStarterFirst) {
  // Three closed ones, one of them started after every open one.
  model.merge({live("closed-late", 900), live("closed-a", 10), live("closed-b", 11)}, at(950));
  std::vector<bridge::ConnectionInfo> open;
  for (int i = 0; i < 47; ++i) open.push_back(live("open" + std::to_string(i), 100 + i));
  // The three from the first merge close here and still count: 3 + 47 = 50.
  model.merge(open, at(960));
  EXPECT_EQ(model.connections().size(), 50u);  // exactly 50: nothing goes
  open.push_back(live("open47", 800));
  open.push_back(live("open48", 801));
  open.push_back(live("open49", 802));
  // Trimming by start alone would take closed-a, closed-b and open0 (100) and keep closed-late
  // (900); being closed counts before the start, so all three closed ones go.
  model.merge(open, at(970));  // 53
  ASSERT_EQ(model.connections().size(), 50u);
  for (const char* gone : {"closed-late", "closed-a", "closed-b"}) EXPECT_FALSE(model.connections().contains(gone));
  EXPECT_TRUE(model.connections().contains("open0"));
}

TEST_F(ConnectionsModelTest, SourceNamesNotifyOnlyWhenTheyDifferAndOutliveTheReset) {
  QSignalSpy spy(&model, &ConnectionsModel::changed);
  model.setSourceNames({{"ads", "lists.example"}});
  model.setSourceNames({{"ads", "lists.example"}});
  EXPECT_EQ(spy.count(), 1);
  model.reset();  // nothing held: no news
  EXPECT_EQ(spy.count(), 1);
  model.merge({live("c1", 1)}, at(10));
  model.reset();
  EXPECT_TRUE(model.connections().empty());
  EXPECT_EQ(model.sourceNames().at("ads"), "lists.example");
  // One from the names, one from the merge, one from the reset that had a record to drop.
  EXPECT_EQ(spy.count(), 3);
}

}  // namespace sub_models_test
}  // namespace vexo::app::tunnels
