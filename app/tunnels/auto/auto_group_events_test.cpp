/*
 * Tests how the group model takes in group events and where it sends changed marks, using a fake
 * core and a clock moved by hand. Events go straight into onEvent, except in the balancer test,
 * which uses routeEvent to see them held. The mark tests first set the core's answers, then
 * connect a running snapshot, and check call counts and the last arguments. Work that finishes
 * later needs drain() or runUntil before its results can be checked.
 */
#include "app/tunnels/auto/auto_group_events.hpp"

#include <gtest/gtest.h>

#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;
namespace id = bridge::id;
using Kind = bridge::AutoGroupEventKind;

// Three plain servers, plus one automatic entry "auto-s1" that has all three as members.
class AutoGroupEventsTest : public AutoGroupFixture {
 protected:
  // The automatic entry must stay last, because autoEntry() returns the back of the list. A test
  // that appends an entry uses entries.back() or its key for the new one.
  AutoGroupEventsTest() {
    entries = {server("a", "Alpha"), server("b", "Beta"), server("c", "Gamma"), automatic("auto-s1", {"a", "b", "c"})};
  }
  const ZaviraEntry& autoEntry() const { return entries.back(); }
  std::uint64_t nowMs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
  }
  // Stamped with the test clock's present time, so expected items can be built from clock->now()
  // as long as the clock has not moved.
  bridge::AutoGroupEvent event(Kind kind, std::string key = "auto-s1") const {
    return bridge::AutoGroupEvent{std::move(key), nowMs(), std::move(kind)};
  }
  // A connected group "auto-s1" with its shape and memory loaded.
  void connect(bool onlyMarked, std::vector<std::string> marked, const std::string& key = "auto-s1") {
    // The text, the memory and the core's answer must be ready before the snapshot arrives, since
    // the snapshot sets off the loads and the first filter push, which drain() lets finish.
    setContent(key, groupYaml(key, {"a", "b", "c"}));
    answerMemory(onlyMarked, std::move(marked));
    core.answer(id::auto_set_only, true);
    model.setRunningSnapshot(runningSnapshot(key, {"a", "b", "c"}));
    drain();
  }
  // The filter is the second argument of the latest auto_set_only call; no value means the group
  // was handed no filter.
  std::optional<std::vector<std::string>> handed() const {
    return std::get<1>(core.lastArgs<std::string, std::optional<std::vector<std::string>>>(id::auto_set_only));
  }
};

// Three of the six cases reach the stream: slow, suspect and paused with a member left. All six
// still update the last switch and the day log.
TEST_F(AutoGroupEventsTest, OnlySwitchesAwayForAReasonReachTheStream) {
  struct Case {
    std::optional<std::string> from;
    AutoSwitchReason reason;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"PROXY-a", AutoSwitchReason::slow, true},    {"PROXY-a", AutoSwitchReason::suspect, true},
      {"PROXY-a", AutoSwitchReason::paused, true},  {"PROXY-a", AutoSwitchReason::connect, false},
      {"PROXY-a", AutoSwitchReason::marked, false}, {std::nullopt, AutoSwitchReason::slow, false},
  };
  // lastGood is written only into loaded memory, so the check at the end depends on this load.
  answerMemory(false, {});
  ASSERT_TRUE(loadMemory("auto-s1"));
  for (const auto& c : cases) {
    // Emptied per case, so the count below belongs to this event alone.
    switches.clear();
    model.onEvent(event(Kind{Kind::Switched{c.from, "PROXY-b", c.reason}}));
    EXPECT_EQ(switches.size(), c.streamed ? 1u : 0u) << static_cast<int>(c.reason);
    const auto last = model.lastSwitch("auto-s1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->to, "b");
    EXPECT_EQ(last->toTitle, "Beta");
    EXPECT_EQ(last->fromTitle, c.from ? std::optional<std::string>("Alpha") : std::nullopt);
  }
  EXPECT_EQ(model.dayLog("auto-s1").size(), cases.size());
  EXPECT_EQ(model.memory("auto-s1")->lastGood, "b");
}

// Runs pause, switch and resume in that order: the cause has to be on file when the switch reads
// it and gone after the resume. The clock stands still, so all three items carry the same time.
TEST_F(AutoGroupEventsTest, PausesKeepTheirCauseUntilResumedAndASwitchAwayCarriesIt) {
  const std::uint64_t until = nowMs() + 60000;
  model.onEvent(event(Kind{Kind::Paused{"PROXY-a", until, bridge::AutoPauseReason::freeze}}));
  EXPECT_EQ(model.pauseCause("auto-s1", "a"), AutoPauseCause::freeze);
  model.onEvent(event(Kind{Kind::Switched{"PROXY-a", "PROXY-b", AutoSwitchReason::paused}}));
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].fromCause, AutoPauseCause::freeze);
  EXPECT_EQ(switches[0].key, "auto-s1");
  model.onEvent(event(Kind{Kind::Resumed{"PROXY-a"}}));
  EXPECT_FALSE(model.pauseCause("auto-s1", "a").has_value());

  const auto& log = model.dayLog("auto-s1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(std::get<MemberPauseEvent>(log[0]),
            (MemberPauseEvent{clock->now(), "Alpha", autoTimeOfMs(until), AutoPauseCause::freeze}));
  EXPECT_EQ(std::get<MemberResumeEvent>(log[2]), (MemberResumeEvent{clock->now(), "Alpha"}));
}

// The handler is called within onEvent itself, so no drain is needed before the check.
TEST_F(AutoGroupEventsTest, NoLiveEventsAreLoggedAndHandedOn) {
  std::vector<std::string> handled;
  model.setNoLiveHandler([&](const std::string& key) { handled.push_back(key); });
  model.onEvent(event(Kind{Kind::NoLive{}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"auto-s1"}));
  EXPECT_TRUE(std::holds_alternative<NoLiveMemberEvent>(model.dayLog("auto-s1").back()));
}

TEST_F(AutoGroupEventsTest, OneServerGroupsKeepAPauseRecordAndAResumeWithoutOneIsQuiet) {
  // Counted from here, so notifications from the setup do not matter.
  const int start = notified;
  model.onEvent(event(Kind{Kind::Resumed{"PROXY-a"}}, "server-a"));
  EXPECT_EQ(notified, start);
  model.onEvent(event(Kind{Kind::Paused{"PROXY-a", nowMs() + 1000, bridge::AutoPauseReason::handshake}}, "server-a"));
  EXPECT_EQ(notified, start + 1);
  ASSERT_TRUE(model.serverPause("a"));
  EXPECT_EQ(model.serverPause("a")->title, "Alpha");
  EXPECT_EQ(model.serverPause("a")->cause, AutoPauseCause::handshake);
  // One-server groups ignore switches: no notification and nothing in the day log.
  model.onEvent(event(Kind{Kind::Switched{std::nullopt, "PROXY-a", AutoSwitchReason::connect}}, "server-a"));
  EXPECT_EQ(notified, start + 1);
  EXPECT_TRUE(model.dayLog("server-a").empty());
  model.onEvent(event(Kind{Kind::Resumed{"PROXY-a"}}, "server-a"));
  EXPECT_EQ(notified, start + 2);
  EXPECT_FALSE(model.serverPause("a"));

  // The end of the connection forgets the records.
  model.onEvent(event(Kind{Kind::Paused{"PROXY-a", nowMs() + 1000, bridge::AutoPauseReason::handshake}}, "server-a"));
  // A fresh pause was recorded just before, so the empty result comes from the session's end and
  // not from the earlier resume.
  model.sessionEnded();
  EXPECT_FALSE(model.serverPause("a"));
}

TEST_F(AutoGroupEventsTest, TheDayLogHoldsTodayOnlyAndAtMost200Items) {
  clock->advance(std::chrono::hours(12));  // noon of the test day, whatever the zone
  // Titles run from "0" to "200", 201 items in all. One too many for the limit, so "0" is cut and
  // "1" becomes the front.
  for (int i = 0; i < 201; ++i) model.recordDayEvent("auto-s1", MemberResumeEvent{clock->now(), std::to_string(i)});
  const auto& log = model.dayLog("auto-s1");
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(std::get<MemberResumeEvent>(log.front()).title, "1");
  EXPECT_EQ(std::get<MemberResumeEvent>(log.back()).title, "200");

  // An item of an earlier day is not appended; the log drops its earlier
  // days all the same.
  clock->advance(std::chrono::hours(24));
  // Both the 200 kept items and this new one belong to yesterday by now: the old ones are dropped
  // and the new one is refused, which leaves the log empty.
  model.recordDayEvent("auto-s1", NoLiveMemberEvent{clock->now() - std::chrono::hours(24)});
  EXPECT_TRUE(model.dayLog("auto-s1").empty());
  model.recordDayEvent("auto-s1", NoLiveMemberEvent{clock->now()});
  EXPECT_EQ(model.dayLog("auto-s1").size(), 1u);
}

// Tells three outcomes apart: no filter when only-marked is off or nothing is marked, a list of
// names when marks match, and an empty list when the sole mark belongs to no member. Marks given
// as c, a come out as a, c.
TEST_F(AutoGroupEventsTest, TheMarksFilterHandedToTheRunningGroup) {
  struct Case {
    bool onlyMarked;
    std::vector<std::string> marked;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {false, {"item-b"}, std::nullopt},
      {true, {}, std::nullopt},
      {true, {"item-c", "item-a"}, std::vector<std::string>{"a", "c"}},
      {true, {"item-gone"}, std::vector<std::string>{}},
  };
  // One automatic entry per case: the memory of a key is loaded once.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string key = "auto-s1~" + std::to_string(i);
    entries.push_back(automatic(key, {"a", "b", "c"}));
    const int before = core.calls(id::auto_set_only);
    connect(c.onlyMarked, c.marked, key);
    // Expected even when the filter is no value: nothing has been handed to this key yet, so the
    // first push still calls the core.
    EXPECT_EQ(core.calls(id::auto_set_only), before + 1);
    EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::auto_set_only)), key);
    EXPECT_EQ(handed(), c.want);
    // The same filter again in this connection: no second call.
    settledVoid(model.pushMarks(entries.back()));
    EXPECT_EQ(core.calls(id::auto_set_only), before + 1);
  }
}

// A refusal (false) and an exception both forget the filter, so the next push calls again. After
// the accepted third call the filter is on record, and a fourth push makes no call.
TEST_F(AutoGroupEventsTest, ARefusedOrFailedFilterIsTriedAgain) {
  setContent("auto-s1", groupYaml("auto-s1", {"a", "b", "c"}));
  answerMemory(true, {"item-a"});
  core.answer(id::auto_set_only, false);
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a", "b", "c"}));
  drain();
  EXPECT_EQ(core.calls(id::auto_set_only), 1);
  EXPECT_FALSE(model.handedFilter("auto-s1").has_value());
  core.panic(id::auto_set_only, "group gone");
  settledVoid(model.pushMarks(autoEntry()));
  EXPECT_EQ(core.calls(id::auto_set_only), 2);
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: the marks could not be handed to its group: "));
  core.answer(id::auto_set_only, true);
  settledVoid(model.pushMarks(autoEntry()));
  settledVoid(model.pushMarks(autoEntry()));
  EXPECT_EQ(core.calls(id::auto_set_only), 3);
  EXPECT_TRUE(model.memory("auto-s1")->marked.contains("item-a"));  // the marks never change
}

// Takes the conditions of pushMarks one at a time: first no memory, then memory without a running
// group, then a running balancer whose members are unknown. The core is never called.
TEST_F(AutoGroupEventsTest, NothingIsPushedWithoutMemoryOrRunningGroupOrBalancerList) {
  settledVoid(model.pushMarks(autoEntry()));  // no memory
  answerMemory(true, {"item-a"});
  ASSERT_TRUE(loadMemory("auto-s1"));
  settledVoid(model.pushMarks(autoEntry()));  // no running group
  EXPECT_EQ(core.calls(id::auto_set_only), 0);

  entries.push_back(automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer));
  ASSERT_TRUE(loadMemory("auto-s1~bsrc"));
  // No text was set for this key, so the shape load fails and the member list stays unknown.
  model.setRunningSnapshot(runningSnapshot("auto-s1~bsrc", {"x"}));  // shape load fails: no text
  drain();
  settledVoid(model.pushMarks(entries.back()));
  EXPECT_EQ(core.calls(id::auto_set_only), 0);
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1~bsrc: its members are not known; its group keeps its filter"));
}

// Only the YAML write waits for the burst to end; the core's store runs for all three toggles.
TEST_F(AutoGroupEventsTest, ABurstOfMarkChangesWritesTheYamlOnce500msAfterTheLast) {
  std::vector<std::string> written;
  model.setMarksWriter([&](const std::string& subscription) {
    written.push_back(subscription);
    return shell::settledFuture();
  });
  connect(true, {});
  const ZaviraEntry entry = autoEntry();
  // item-a is marked and then unmarked again, so only item-b remains. The toggles fall at 0, 300
  // and 600 ms, and the loop leaves the clock at 900 ms.
  for (const char* key : {"item-a", "item-b", "item-a"}) {
    settledVoid(model.toggleMark(entry, key));
    clock->advance(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(core.calls(id::auto_memory_set_marks), 3);
  const auto [key, onlyMarked,
              marked] = core.lastArgs<std::string, bool, std::vector<std::string>>(id::auto_memory_set_marks);
  EXPECT_EQ(key, "auto-s1");
  EXPECT_TRUE(onlyMarked);
  EXPECT_EQ(marked, (std::vector<std::string>{"item-b"}));
  EXPECT_EQ(handed(), (std::vector<std::string>{"b"}));
  // Reaches 1099 ms, one short of the 500 ms after the last toggle at 600 ms; the next millisecond
  // fires the timer.
  clock->advance(std::chrono::milliseconds(199));
  drain();
  EXPECT_TRUE(written.empty());
  clock->advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_EQ(written, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(model.pendingYamlTimers(), 0u);
}

// Both targets fail on their own: the failed store does not break the chain that the YAML write
// waits on, so two separate log lines appear. The setting itself stays on in the model.
TEST_F(AutoGroupEventsTest, AFailedYamlWriteAndMarksStoreAreLogged) {
  model.setMarksWriter([](const std::string&) -> bridge::Future<void> {
    return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("fetch https://t.example/x?k=1")));
  });
  connect(false, {});
  core.fail(id::auto_memory_set_marks, bridge::WgError{bridge::WgError::ZaviraInit{"locked"}});
  settledVoid(model.setOnlyMarked(autoEntry(), true));
  clock->advance(std::chrono::milliseconds(500));
  drain();
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: the marks could not be stored: "));
  // The address in the error text shows up in the log as a placeholder.
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: its YAML could not take the marks: fetch <url>"));
  EXPECT_TRUE(model.onlyMarked("auto-s1"));
}

// The clock runs well past the 500 ms delay, so a timer that was still alive would have written. A
// switch after disposal emits nothing.
TEST_F(AutoGroupEventsTest, DisposeCancelsTheYamlWriteAndClosesTheSwitchStream) {
  int writes = 0;
  model.setMarksWriter([&](const std::string&) {
    ++writes;
    return shell::settledFuture();
  });
  model.scheduleYamlMarks("auto-s1");
  EXPECT_EQ(model.pendingYamlTimers(), 1u);
  model.dispose();
  clock->advance(std::chrono::seconds(1));
  drain();
  EXPECT_EQ(writes, 0);
  model.onEvent(event(Kind{Kind::Switched{"PROXY-a", "PROXY-b", AutoSwitchReason::slow}}));
  EXPECT_TRUE(switches.empty());
}

// The pause starts the load and the switch joins its queue. Titles "Paris" and "Rome" show that
// the replay came after the member list, and the switch's cause shows that the pause was replayed
// first.
TEST_F(AutoGroupEventsTest, EventsOfABalancerWaitForItsMembersAndKeepTheirOrder) {
  entries.push_back(automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer));
  setContent("auto-s1~bsrc", groupYaml("auto-s1~bsrc", {"x", "y"}));
  core.answer(id::auto_balancer_members, std::vector<bridge::AutoBalancerMember>{{"x", "Paris", "trojan", "kx", "c"},
                                                                                 {"y", "Rome", "trojan", "ky", "c"}});
  model.routeEvent(
      event(Kind{Kind::Paused{"PROXY-x", nowMs() + 1000, bridge::AutoPauseReason::handshake}}, "auto-s1~bsrc"));
  model.routeEvent(event(Kind{Kind::Switched{"PROXY-x", "PROXY-y", AutoSwitchReason::paused}}, "auto-s1~bsrc"));
  // Neither event may be logged yet: both wait for the load, which runUntil then lets finish.
  EXPECT_TRUE(model.dayLog("auto-s1~bsrc").empty());
  ASSERT_TRUE(testing::runUntil([&] { return model.dayLog("auto-s1~bsrc").size() == 2; }));
  const auto& log = model.dayLog("auto-s1~bsrc");
  EXPECT_EQ(std::get<MemberPauseEvent>(log[0]).title, "Paris");
  EXPECT_EQ(std::get<MemberSwitchEvent>(log[1]).toTitle, "Rome");
  EXPECT_EQ(std::get<MemberSwitchEvent>(log[1]).fromCause, AutoPauseCause::handshake);
  // Once the list is known, events go straight in.
  model.routeEvent(event(Kind{Kind::NoLive{}}, "auto-s1~bsrc"));
  EXPECT_EQ(model.dayLog("auto-s1~bsrc").size(), 3u);
}

// The refresh of "s1" reaches "auto-s1" and raises its epoch to 1. The plain server "a" gets no
// item, and a refresh of another subscription leaves the epoch alone.
TEST_F(AutoGroupEventsTest, ARefreshIsLoggedForTheSubscriptionsAutomaticEntries) {
  model.subscriptionRefreshed("s1", true);
  ASSERT_EQ(model.dayLog("auto-s1").size(), 1u);
  EXPECT_EQ(std::get<SubscriptionRefreshEvent>(model.dayLog("auto-s1")[0]),
            (SubscriptionRefreshEvent{clock->now(), true}));
  EXPECT_EQ(model.epochOf("auto-s1"), 1);
  EXPECT_TRUE(model.dayLog("a").empty());
  model.subscriptionRefreshed("other", true);
  EXPECT_EQ(model.epochOf("auto-s1"), 1);
}

}  // namespace
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels {
namespace {

// The count needs a kept text: before connecting there is no value rather than 0, afterwards all
// three members are found in it. An unknown id also gives no value.
TEST_F(AutoGroupEventsTest, TheUsableMembersOfAnAutomaticEntryAreItsMembersInTheKeptTextSet) {
  EXPECT_EQ(model.usableMemberCount("auto-s1"), std::nullopt);  // nothing kept yet
  connect(false, {});
  ASSERT_TRUE(loadShape(autoEntry()));
  EXPECT_EQ(model.usableMemberCount("auto-s1"), 3);
  EXPECT_EQ(model.usableMemberCount("auto-unknown"), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::tunnels
