/*
 * Checks how much held time each member is credited with as the clock, the connection and the
 * group change. Most tests set a fake tunnel's state, build a tracker on it, advance a manual
 * clock and read the recorded seconds. A state change counts only once a refresh follows, called
 * directly or through a signal. The last test runs the same path with a real controller and its
 * proxies model.
 */
#include "app/tunnels/control/member_time_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/control/statistics_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using auto_group_testing::runningSnapshot;
using statistics_testing::RecordedStatistics;

ProxiesView trackerView(const std::string& key, const std::vector<std::string>& members) {
  return proxiesViewOf(runningSnapshot(key, members));
}

// The tracker's view of a controller: a phase flag and a group snapshot
// the test changes, each change followed by the refresh a notice gives.
struct TrackedTunnel {
  bool connected = true;
  std::optional<ProxiesView> snapshot;

  // Both functions read this object when called, so later changes are seen without a new tracker.
  // The object must stay in place for as long as the tracker lives.
  MemberTimeTracker::Sources sources() {
    return {[this] { return connected; }, [this] { return runningAutoGroupOf(snapshot); }};
  }
};

class MemberTimeTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { app::testing::ensureQtApp(); }
  // The first member listed is the group's current one. This only changes the snapshot: a tracker
  // that already exists notices it at its next refresh.
  void runOn(const std::string& member, const std::string& key = "auto-sub1") {
    tunnel.snapshot = proxiesViewOf(runningSnapshot(key, {member, "other"}));
  }
  // The held seconds of each member now, after the queued changes ran.
  std::map<std::string, std::int64_t> held() { return stats.heldSeconds(); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordedStatistics stats;
  TrackedTunnel tunnel;
};

// The flushes fall at 600 s and 1200 s, and the switch at 1500 s adds the last 300. One second
// before the first flush nothing is recorded yet.
TEST_F(MemberTimeTrackerTest, TwentyFiveMinutesOnOneMemberAdd600And600And300) {
  runOn("m1");
  MemberTimeTracker tracker(stats.recorder, tunnel.sources(), clock);
  EXPECT_EQ(tracker.currentMember(), "m1");
  clock->advance(599s);
  EXPECT_TRUE(held().empty());
  clock->advance(1s);
  EXPECT_EQ(held(), (std::map<std::string, std::int64_t>{{"m1", 600}}));
  clock->advance(600s);
  EXPECT_EQ(held(), (std::map<std::string, std::int64_t>{{"m1", 1200}}));
  clock->advance(300s);
  // These 300 s are still open, because the next timed flush would come only at 1800 s.
  EXPECT_EQ(held(), (std::map<std::string, std::int64_t>{{"m1", 1200}}));
  // The switch adds the old member's rest at once and starts the new one.
  runOn("m2");
  tracker.refresh();
  EXPECT_EQ(held(), (std::map<std::string, std::int64_t>{{"m1", 1500}}));
  EXPECT_EQ(tracker.member(), "m2");
  // The new member's period counts from the switch. Had the old timer stayed, it would have fired
  // after 300 s and already credited m2.
  clock->advance(599s);
  EXPECT_EQ(held().count("m2"), 0u);
  clock->advance(1s);
  EXPECT_EQ(held()["m2"], 600);
}

TEST_F(MemberTimeTrackerTest, DisconnectFlushesAndStopsAndAReconnectStartsANewSpan) {
  runOn("m1");
  MemberTimeTracker tracker(stats.recorder, tunnel.sources(), clock);
  clock->advance(std::chrono::milliseconds(90'700));
  tunnel.connected = false;
  tracker.refresh();
  EXPECT_EQ(held()["m1"], 90);  // the part below a second is dropped
  EXPECT_EQ(tracker.member(), std::nullopt);
  // Stopping cancels the timer too, so the hour that follows offline has nothing left to fire.
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(3600s);
  EXPECT_EQ(held()["m1"], 90);
  tunnel.connected = true;
  tracker.refresh();
  clock->advance(10s);
  tracker.refresh();  // a notice without a change adds nothing
  EXPECT_EQ(held()["m1"], 90);
  tracker.stop();
  // The 10 s since the reconnect join the earlier 90. The time offline is not counted, since the
  // start was set anew on reconnecting.
  EXPECT_EQ(held()["m1"], 100);
}

// Each case changes one condition of a setup that would otherwise be timed. The constructor
// refreshes by itself, so member() has to agree with currentMember() without any notice.
TEST_F(MemberTimeTrackerTest, OnlyAnAutomaticGroupsPrefixedMemberIsTimed) {
  struct Case {
    const char* name;
    std::function<void(TrackedTunnel&)> setUp;
    std::optional<std::string> member;
  };
  const std::vector<Case> cases = {
      {"automatic member", [](TrackedTunnel& t) { t.snapshot = trackerView("auto-s", {"m1"}); }, "m1"},
      {"not connected",
       [](TrackedTunnel& t) {
         t.snapshot = trackerView("auto-s", {"m1"});
         t.connected = false;
       },
       std::nullopt},
      {"no snapshot", [](TrackedTunnel& t) { t.snapshot.reset(); }, std::nullopt},
      {"one-server group", [](TrackedTunnel& t) { t.snapshot = trackerView("server-x", {"m1"}); }, std::nullopt},
      {"no current member", [](TrackedTunnel& t) { t.snapshot = trackerView("auto-s", {}); }, std::nullopt},
      {"name without the prefix",
       [](TrackedTunnel& t) {
         t.snapshot = trackerView("auto-s", {"m1"});
         // Overwritten after the view is built, because the helper's own member names carry the
         // prefix.
         t.snapshot->groups[0].autoGroup->current = "DIRECT";
       },
       std::nullopt},
      {"only the prefix",
       [](TrackedTunnel& t) {
         t.snapshot = trackerView("auto-s", {"m1"});
         // Nothing is left once the prefix is cut off, and an empty name counts as no member.
         t.snapshot->groups[0].autoGroup->current = "PROXY-";
       },
       std::nullopt},
      {"group PROXY without an automatic part",
       [](TrackedTunnel& t) {
         t.snapshot = trackerView("auto-s", {"m1"});
         t.snapshot->groups[0].autoGroup.reset();
       },
       std::nullopt},
      {"automatic part on another group",
       [](TrackedTunnel& t) {
         t.snapshot = trackerView("auto-s", {"m1"});
         t.snapshot->groups[0].name = "OTHER";
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    TrackedTunnel t;
    c.setUp(t);
    MemberTimeTracker tracker(stats.recorder, t.sources(), clock);
    EXPECT_EQ(tracker.currentMember(), c.member) << c.name;
    EXPECT_EQ(tracker.member(), c.member) << c.name;
  }
}

// A clock whose time jumps without its timers firing, as across a sleep of
// the machine.
class SleepingClock final : public common::Clock {
 public:
  TimePoint now() const override { return now_; }
  // Hands out a new id but drops the callback, so no periodic flush can split the time that
  // passes.
  TimerId schedule(std::chrono::milliseconds, std::function<void()>) override { return ++last_; }
  void cancel(TimerId) override {}
  void sleep(std::chrono::seconds by) { now_ += by; }

 private:
  TimePoint now_{std::chrono::seconds(1767225600)};
  TimerId last_ = 0;
};

// The flush hands over the full 50 hours, 180000 s, without a limit of its own. The 86400 s that
// arrive show that the recording side caps one addition at a day.
TEST_F(MemberTimeTrackerTest, ASleepLongerThanADayAddsAtMostADayInOneFlush) {
  auto sleeping = std::make_shared<SleepingClock>();
  runOn("m1");
  MemberTimeTracker tracker(stats.recorder, tunnel.sources(), sleeping);
  sleeping->sleep(std::chrono::hours(50));
  tracker.flush();
  EXPECT_EQ(held()["m1"], 86400);
}

TEST_F(MemberTimeTrackerTest, TheControllersNoticesDriveTheRefresh) {
  QObject notifier;
  runOn("m1");
  MemberTimeTracker tracker(stats.recorder, tunnel.sources(), clock);
  // Any signal will do for follow; the object name's change stands in for the controller's notice.
  tracker.follow(&notifier, &QObject::objectNameChanged);
  clock->advance(5s);
  runOn("m2");
  // The signal is delivered within this call, as both objects live in the same thread, so the
  // switch is done by the next line.
  notifier.setObjectName("changed");
  EXPECT_EQ(tracker.member(), "m2");
  EXPECT_EQ(held()["m1"], 5);
}

TEST_F(MemberTimeTrackerTest, FollowsTheControllersPhaseAndProxiesModel) {
  statistics_testing::ControllerInTempDir inDir;
  auto& rig = inDir.rig;
  auto& controller = rig.controller;
  // Shares the rig's clock, so that advancing it moves the time for the controller and the tracker
  // alike.
  MemberTimeTracker tracker(stats.recorder, MemberTimeTracker::sourcesOf(controller), rig.clock);
  tracker.followController(controller);
  const ZaviraEntry entry = store_testing::wireGuard("a");
  controller.proxies()->applySnapshot(trackerView("auto-s", {"m1", "m2"}));
  EXPECT_EQ(tracker.member(), std::nullopt);  // not connected yet
  controller.setPhase(PhaseConnected{entry, std::nullopt, std::nullopt});
  EXPECT_EQ(tracker.member(), "m1");
  rig.clock->advance(42s);
  auto switched = trackerView("auto-s", {"m2", "m1"});
  // Only the model gives notice here while the phase stays the same, which shows that the tracker
  // follows both senders.
  controller.proxies()->applySnapshot(switched);
  EXPECT_EQ(tracker.member(), "m2");
  rig.clock->advance(8s);
  controller.setPhase(PhaseIdle{});
  EXPECT_EQ(tracker.member(), std::nullopt);
  // The 42 s before the switch belong to m1 and the 8 s up to the disconnect to m2. The time
  // before the connection was never opened as a span.
  EXPECT_EQ(held(), (std::map<std::string, std::int64_t>{{"m1", 42}, {"m2", 8}}));
}

}  // namespace
}  // namespace vexo::app::tunnels
