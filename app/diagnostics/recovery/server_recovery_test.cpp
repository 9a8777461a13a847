/*
 * Drives ServerRecovery with a scripted host, a fake core and a manual clock, and checks the
 * states, timers, log lines and core calls that result. Most tests connect the automatic entry
 * auto-s1 and start a run, which leaves a pending recovery in the scripted host. The test then
 * completes that recovery with a verdict or an error and pumps the event loop before it looks at
 * the outcome. Time passes only when a test advances the clock. A table of cases follows single
 * runs from verdict to end, through the fetches, the probe and the outcome reported to the core.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/diagnostics/recovery/server_recovery.hpp"
#include "app/diagnostics/recovery/recovery_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::diagnostics {
namespace no_live_flow_testing {

using recovery_testing::ScriptedHost;

using tunnels::AutoGroupInfo;
using tunnels::ClashZaviraEntry;
using tunnels::entryId;
namespace auto_group_testing = tunnels::auto_group_testing;

// The subscription's automatic entry, or one without a subscription.
ZaviraEntry flowAuto(const std::string& id, bool withSubscription = true) {
  // std::get throws when the variant holds another alternative, so dropping the subscription
  // relies on automatic() building a ClashZaviraEntry.
  ZaviraEntry e = auto_group_testing::automatic(id, {"a"});
  if (!withSubscription) std::get<ClashZaviraEntry>(e).subscriptionId.reset();
  return e;
}

// A snapshot of the key's group with one member, current or not.
bridge::ProxiesSnapshot flowSnapshot(const std::string& key, bool current) {
  // The member appears twice: by name in the group's list, and with its status in the automatic
  // block. The block's key ties the group to an entry, so it must equal the entry's id for the
  // flow to see the member.
  bridge::ProxyGroupInfo group;
  group.name = "PROXY";
  group.kind.value = bridge::ProxyGroupKind::Other{"vexo-auto"};
  group.members = {"PROXY-a"};
  bridge::AutoGroupState block;
  block.key = key;
  bridge::AutoMemberState m;
  m.name = "PROXY-a";
  m.state = current ? bridge::AutoMemberStatus::current : bridge::AutoMemberStatus::suspect;
  block.members = {m};
  group.auto_ = block;
  bridge::ProxiesSnapshot snapshot;
  snapshot.groups = {group};
  return snapshot;
}

}  // namespace no_live_flow_testing

using namespace no_live_flow_testing;

// Holds a complete flow with its models. The core's default answers lead a run down the ordinary
// path, and each test changes just the answer it is about.
class ServerRecoveryTest : public ::testing::Test {
 protected:
  ServerRecoveryTest() {
    QObject::connect(&flow, &ServerRecovery::changed, [this] { ++notified; });
    // Admission without delay, a repeat after 30,000 ms, reconnecting allowed, and stored groups
    // equal to the running ones. Answering the same id again replaces the default.
    core.answer(bridge::id::recovery_admit_ms, std::uint32_t{0});
    core.answer(bridge::id::recovery_next_repeat_ms, std::optional<std::uint32_t>(30000));
    core.answer(bridge::id::recovery_may_reconnect, true);
    core.answer(bridge::id::recovery_same_auto_group, true);
    appState.tunEnabled = false;
    // A run compares the stored configuration with the session, so the entry and its text must be
    // saved before any test body starts. The save is asynchronous, hence the wait. EXPECT is used
    // because gtest's fatal ASSERT macros cannot be used in a constructor.
    auto saving = list.save(entry, "stored groups");
    EXPECT_TRUE(testing::runUntil([&] { return saving.ready(); }));
  }
  // Stops the flow while the whole fixture still exists. One test has already called dispose() by
  // then, so a second call must do no harm.
  ~ServerRecoveryTest() override { flow.dispose(); }

  // The parameter hides the fixture's own entry. The connection is set before the listeners are
  // told, so that they read the new one; disconnect() keeps the same order.
  void connectTo(const ZaviraEntry& entry) {
    scripted.connected = entry;
    scripted.changed();
  }
  void disconnect() {
    scripted.connected.reset();
    scripted.changed();
  }
  // Connected to the group's entry, the group reports no live member: the
  // first run starts.
  void startRun() {
    // With an admission of 0 this adds one pending item to scripted.recoveries. With a delay it
    // leaves a deferral instead, and while an abandoned run is still unfinished the new run has to
    // wait before it asks the host.
    connectTo(entry);
    flow.onNoLive(key);
  }
  // Ends run i the way that gives `outcome`: noInternet from the verdict,
  // whitelist and exhausted from a refresh that changed nothing, idle from
  // a reconnect to servers that changed.
  void finishRecovery(std::size_t i, AutoFlowState outcome) {
    using V = bridge::ReachVerdictKind;
    // Exhausted and idle share the servers verdict, and this answer alone tells them apart. Equal
    // groups mean that the refresh changed nothing; different groups, with reconnecting allowed by
    // default, lead to a reconnect and so to idle.
    core.answer(bridge::id::recovery_same_auto_group, outcome != AutoFlowState::idle);
    const V verdict = outcome == AutoFlowState::noInternet  ? V::noInternet
                      : outcome == AutoFlowState::whitelist ? V::whitelist
                                                            : V::servers;
    // at() throws if run i never asked the host, which makes a wrong index fail clearly. The steps
    // after the verdict may need the event loop, so pending events are handled before the caller
    // checks anything.
    scripted.recoveries.at(i).set_value(verdict);
    testing::runPending();
  }
  std::size_t admitCalls() const { return static_cast<std::size_t>(core.calls(bridge::id::recovery_admit_ms)); }
  int ranCalls() const { return core.calls(bridge::id::recovery_ran); }
  // The last outcome told to the core: "key|outcome|byUser".
  std::string lastRan() const {
    // There are no arguments to read before the first report, so that case gives an empty string.
    // A user's run that did not help gives "auto-s1|notAnswering|1".
    if (ranCalls() == 0) return "";
    const auto [k, outcome,
                byUser] = core.lastArgs<std::string, bridge::RecoveryOutcomeKind, bool>(bridge::id::recovery_ran);
    return k + "|" + std::string(bridge::enum_value_name(outcome)) + "|" + (byUser ? "1" : "0");
  }
  int linesWith(const std::string& part) const {
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(),
                                          [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }

  // Called while appState is being initialised, so clock and sink have to be declared above
  // appState.
  shell::AppStateModelOptions flowOptions() {
    shell::AppStateModelOptions options;
    options.clock = clock;
    options.log = sink;
    return options;
  }

  const std::string key = "auto-s1";
  const ZaviraEntry entry = flowAuto(key);
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store{[this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets};
  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> logLines;
  shell::LogSink sink = [this](const std::string& line) { logLines.push_back(line); };
  // The group model reads this list through its callback when it needs it. Tests that expect a
  // live member to count put the entry here before they set a snapshot.
  std::vector<ZaviraEntry> entries;
  shell::AppStateModel appState{core.api(), flowOptions()};
  AutoGroupModel groups{core.api(), store, [this] { return entries; }, clock, sink};
  ZaviraListModel list{store, clock};
  ScriptedHost scripted;
  // Declared after the models, clock and sink it uses, so it is destroyed before them.
  ServerRecovery flow{scripted.host(), appState, groups, list, store, core.api(), clock, sink};
  int notified = 0;
};

TEST_F(ServerRecoveryTest, ANoLiveEventOfAnotherEntryChangesNothing) {
  flow.onNoLive(key);  // nothing connected
  // Now something is connected, but under another key. Both events are dropped before the core is
  // asked, which is why the admission count stays 0.
  connectTo(flowAuto("auto-s2"));
  flow.onNoLive(key);
  EXPECT_EQ(admitCalls(), 0u);
  EXPECT_TRUE(scripted.recoveries.empty());
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_EQ(notified, 0);
}

TEST_F(ServerRecoveryTest, AnAdmissionOfZeroRunsAtOnceAndAFailedRunArmsTheRepeat) {
  startRun();
  ASSERT_EQ(scripted.recoveries.size(), 1u);
  const auto [admitKey, admitFlag] = core.lastArgs<std::string, bool>(bridge::id::recovery_admit_ms);
  EXPECT_EQ(admitKey, key);
  EXPECT_FALSE(admitFlag);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);

  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::exhausted);
  EXPECT_EQ(flow.settledKeys(), std::vector<std::string>{key});
  EXPECT_FALSE(flow.runActive(key));
  EXPECT_TRUE(flow.hasRepeat(key));
  // The repeat uses the core's 30,000 ms. At 29,999 ms there is still one recovery, and the next
  // millisecond starts the second, which pins the delay exactly.
  clock->advance(std::chrono::milliseconds(29999));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(scripted.recoveries.size(), 2u);  // the repeat admitted a new run
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);
  // This run finds other servers and reconnects. That counts as help, so the state returns to idle
  // and no further repeat is armed.
  finishRecovery(1, AutoFlowState::idle);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(ServerRecoveryTest, EventsDuringARunDeferOnceToItsEnd) {
  startRun();
  // The run in progress is noticed before the core is asked, so neither event adds an admission
  // call. The second one finds a deferral already waiting and does not log again.
  flow.onNoLive(key);
  flow.onNoLive(key);
  EXPECT_EQ(linesWith("[ServerRecovery] auto-s1: no server answers again; deferred to the end of the run"), 1);
  EXPECT_EQ(static_cast<int>(logLines.size()), 1);
  EXPECT_EQ(admitCalls(), 1u);
  finishRecovery(0, AutoFlowState::idle);
  // The due deferral was taken up: asked again, and a new run started.
  EXPECT_EQ(admitCalls(), 2u);
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_EQ(scripted.recoveries.size(), 2u);
}

TEST_F(ServerRecoveryTest, AnAdmissionDelayDefersByWholeSeconds) {
  // The log rounds down to whole seconds, so 2,500 ms reads as 2 s.
  core.answer(bridge::id::recovery_admit_ms, std::uint32_t{2500});
  startRun();
  EXPECT_EQ(linesWith("[ServerRecovery] auto-s1: no server answers again; deferred by 2 s"), 1);
  EXPECT_TRUE(flow.hasDeferral(key));
  EXPECT_TRUE(scripted.recoveries.empty());
  // Admission is asked again when the timer fires. The answer must be 0 by then, or the event
  // would be deferred once more instead of starting a run.
  core.answer(bridge::id::recovery_admit_ms, std::uint32_t{0});
  clock->advance(std::chrono::milliseconds(2500));
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
}

TEST_F(ServerRecoveryTest, DisconnectingCancelsDeferralsRepeatsAndSettledStates) {
  startRun();
  finishRecovery(0, AutoFlowState::whitelist);
  ASSERT_TRUE(flow.hasRepeat(key));
  // Called directly so that a deferral and a repeat are pending together, next to a settled state.
  // One disconnect must clear all three.
  flow.defer(key, std::chrono::seconds(5));
  ASSERT_TRUE(flow.hasDeferral(key));
  disconnect();
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_FALSE(flow.hasRepeat(key));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  // Five minutes is well past both the 5 s deferral and the 30 s repeat, and the pending count
  // also rules out a timer set for later.
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(ServerRecoveryTest, ALiveMemberOnAnAnsweringTunnelEndsTheSettledState) {
  entries = {entry};
  startRun();
  finishRecovery(0, AutoFlowState::exhausted);
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::exhausted);

  // A current member while the tunnel does not answer: the state stays and
  // the repeat still runs.
  scripted.answers = false;
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::exhausted);
  EXPECT_TRUE(flow.hasRepeat(key));
  // The clock has not moved since the first run ended, so 30 s is the whole repeat delay. The run
  // starts although the group has a current member, because a live member counts only while the
  // tunnel answers.
  clock->advance(std::chrono::seconds(30));
  ASSERT_EQ(scripted.recoveries.size(), 2u);
  finishRecovery(1, AutoFlowState::exhausted);
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::exhausted);

  // The tunnel answers again: the controller's change ends it.
  scripted.answers = true;
  // No new snapshot is given. The group already has its current member, so the controller's
  // notification alone must make the flow look at the key again.
  scripted.changed();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(ServerRecoveryTest, AGroupChangeWithALiveMemberEndsTheSettledState) {
  entries = {entry};
  startRun();
  finishRecovery(0, AutoFlowState::noInternet);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::noInternet);
  EXPECT_FALSE(flow.hasRepeat(key));  // only a run that did not help repeats
  // Here the group model's change ends the settled state; the controller reports nothing.
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
}

TEST_F(ServerRecoveryTest, ARunWhoseEndMayNotRunGoesIdleWithoutARepeat) {
  entries = {entry};
  startRun();
  scripted.answers = true;
  // The member returns while the run is in progress, and the end of the run must take it into
  // account. An outcome that would otherwise give exhausted with a repeat then leaves the key idle
  // with no timer.
  groups.setRunningSnapshot(flowSnapshot(key, true));  // a live member came back meanwhile
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(ServerRecoveryTest, LeavingTheEntryCancelsTheRunAndItsLateOutcomeChangesNothing) {
  startRun();
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::refreshing);
  // The state returns to idle at once, without waiting for the host's pending recovery.
  disconnect();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  // The host's call still completes, as a late answer would. The run's token is no longer the
  // current one, so the answer must not touch the state, arm a repeat or fetch the subscription.
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
  EXPECT_TRUE(scripted.refreshes.empty());       // a cancelled run asks nothing more
  EXPECT_EQ(ranCalls(), 0);                      // and reports no outcome
  EXPECT_TRUE(scripted.listeners.size() == 1u);  // only the flow's own listener is left
}

TEST_F(ServerRecoveryTest, ANewRunWaitsForTheAbandonedOneToFinish) {
  startRun();
  disconnect();
  // The second run takes over the state at once but holds back its own request, so the host has
  // one recovery for this key at a time.
  startRun();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);
  EXPECT_EQ(scripted.recoveries.size(), 1u);  // still waiting for the first
  // Index 0 still belongs to the abandoned run. Its completion releases the waiting run, whose
  // request then appears as index 1.
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);  // the late outcome is not the new run's
  ASSERT_EQ(scripted.recoveries.size(), 2u);
  finishRecovery(1, AutoFlowState::whitelist);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::whitelist);
  EXPECT_TRUE(flow.hasRepeat(key));
}

TEST_F(ServerRecoveryTest, AFailedRecoveryEndsIdleAndIsLoggedWithoutItsUrls) {
  startRun();
  // The error text carries a full address. The log must keep the key and the fact of the failure
  // but lose the address, and the run must still clean up its token.
  scripted.recoveries[0].set_error(
      std::make_exception_ptr(std::runtime_error("fetch https://sub.example.com/t/SECRET failed")));
  testing::runPending();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.runActive(key));
  ASSERT_EQ(linesWith("[ServerRecovery] auto-s1: the recovery failed: "), 1);
  EXPECT_EQ(linesWith("SECRET"), 0);
}

TEST_F(ServerRecoveryTest, ARunNeedsASubscriptionAndTheConnection) {
  const ZaviraEntry alone = flowAuto(key, false);
  connectTo(alone);
  flow.onNoLive(key);
  // The core is asked even for an entry without a subscription, because that check comes after
  // admission. The answer of 0 then starts nothing and the state never leaves idle.
  EXPECT_EQ(admitCalls(), 1u);
  EXPECT_TRUE(scripted.recoveries.empty());
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  // The run takes the subscription from its argument, while the connection is matched by key, so
  // the connected copy without a subscription does not stop it. The returned future is dropped and
  // the run continues without it.
  flow.run(entry, true);  // a user request with an entry that has one
  ASSERT_EQ(scripted.recoveries.size(), 1u);
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(lastRan(), "auto-s1|notAnswering|1");
}

// One run from the verdict to its end: which fetches it makes, whether the
// DIRECT probe is asked, what it tells the core and where it ends.
struct RunCase {
  const char* name;
  bool tun;
  // No value means that the host came to no verdict. Only then may the DIRECT probe be asked, and
  // only after the fetch past the tunnel has failed.
  std::optional<bridge::ReachVerdictKind> verdict;
  // Used up in order, one for each fetch. With TUN mode on, the first belongs to the fetch past
  // the tunnel.
  std::vector<bool> refreshAnswers;
  // False means that the probe found nothing answering, which ends the run as noInternet. No value
  // is not such proof, and the run goes on through the tunnel.
  std::optional<bool> direct;
  // False means that the subscription's groups differ from the running ones, which the log shows
  // as "changed: true".
  bool sameGroups;
  bool mayReconnect;
  bool removedFromSub;
  // expected
  std::vector<std::string> refreshes;
  int directCalls;
  std::vector<std::string> reconnects;
  // The outcome's name alone; the test adds the key and the byUser flag around it.
  std::string ran;
  AutoFlowState state;
  // Some log line must contain this text; it need not be the whole line.
  std::string logged;
};

// gtest finds this function by argument-dependent lookup and prints the case name in failures,
// instead of the bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class AutoNoLiveRunTest : public ServerRecoveryTest, public ::testing::WithParamInterface<RunCase> {};

using Verdict = bridge::ReachVerdictKind;
// The form in which the scripted host notes a fetch: subscription id, entry key and route.
const std::string kPast = "s1|auto-s1|past";
const std::string kThrough = "s1|auto-s1|through";
const AutoFlowState kIdle = AutoFlowState::idle;
const AutoFlowState kExhausted = AutoFlowState::exhausted;

// With TUN mode on, no verdict and a first fetch that fails, the DIRECT probe decides. If it
// answers false, the run ends as noInternet with one fetch made; if it answers true or gives
// nothing, a second fetch goes through the tunnel. A noInternet verdict skips every fetch.
// Different groups lead to a reconnect only if the core allows it and the entry is still in the
// subscription; otherwise the run ends exhausted. The string constants must stay above this table,
// because objects in one source file are initialised in the order of their definitions.
const RunCase kRunCases[] = {
    {"NoInternetVerdict",
     true,
     Verdict::noInternet,
     {},
     std::nullopt,
     true,
     true,
     false,
     {},
     0,
     {},
     "noInternet",
     AutoFlowState::noInternet,
     "auto-s1: nothing answers past the tunnel; the network has no internet"},
    {"TunOffFetchesOnceThroughTheTunnel",
     false,
     Verdict::servers,
     {false},
     std::nullopt,
     true,
     true,
     false,
     {kThrough},
     0,
     {},
     "notAnswering",
     kExhausted,
     "auto-s1: the refresh did not help (answered: false, changed: false)"},
    {"TunOnFetchesPastThenThrough",
     true,
     Verdict::servers,
     {false, false},
     std::nullopt,
     true,
     true,
     false,
     {kPast, kThrough},
     0,
     {},
     "notAnswering",
     kExhausted,
     "auto-s1: the subscription did not answer past the tunnel; trying through it"},
    {"TunOnPastAnswersOnce",
     true,
     Verdict::servers,
     {true},
     std::nullopt,
     true,
     true,
     false,
     {kPast},
     0,
     {},
     "notAnswering",
     kExhausted,
     "auto-s1: the refresh did not help (answered: true, changed: false)"},
    {"OtherServersReconnect",
     false,
     Verdict::servers,
     {true},
     std::nullopt,
     false,
     true,
     false,
     {kThrough},
     0,
     {"auto-s1|1"},
     "reconnect",
     kIdle,
     "auto-s1: the subscription lists other servers than the session runs; connecting again"},
    {"OtherServersBeyondTheReconnectLimit",
     false,
     Verdict::servers,
     {true},
     std::nullopt,
     false,
     false,
     false,
     {kThrough},
     0,
     {},
     "notAnswering",
     kExhausted,
     "auto-s1: the refresh did not help (answered: true, changed: true)"},
    {"OtherServersButRemovedFromTheSubscription",
     false,
     Verdict::servers,
     {true},
     std::nullopt,
     false,
     true,
     true,
     {kThrough},
     0,
     {},
     "notAnswering",
     kExhausted,
     "(answered: true, changed: true)"},
    {"WhitelistVerdict",
     false,
     Verdict::whitelist,
     {false},
     std::nullopt,
     true,
     true,
     false,
     {kThrough},
     0,
     {},
     "whitelist",
     AutoFlowState::whitelist,
     "(answered: false, changed: false)"},
    {"NoVerdictAndDirectSilent",
     true,
     std::nullopt,
     {false},
     false,
     true,
     true,
     false,
     {kPast},
     1,
     {},
     "noInternet",
     AutoFlowState::noInternet,
     "auto-s1: nothing answers past the tunnel either; the network has no internet"},
    {"NoVerdictAndDirectAnswers",
     true,
     std::nullopt,
     {false, false},
     true,
     true,
     true,
     false,
     {kPast, kThrough},
     1,
     {},
     "notAnswering",
     kExhausted,
     "trying through it"},
    {"NoVerdictAndNoDirectAnswer",
     true,
     std::nullopt,
     {false, false},
     std::nullopt,
     true,
     true,
     false,
     {kPast, kThrough},
     1,
     {},
     "notAnswering",
     kExhausted,
     "trying through it"},
    {"NoVerdictButTheRefreshAnswered",
     true,
     std::nullopt,
     {true},
     false,
     true,
     true,
     false,
     {kPast},
     0,
     {},
     "notAnswering",
     kExhausted,
     "(answered: true, changed: false)"},
};

TEST_P(AutoNoLiveRunTest, DecidesFromTheVerdictTheRefreshesAndTheStoredGroups) {
  const RunCase& c = GetParam();
  appState.tunEnabled = c.tun;
  scripted.refreshAnswers = c.refreshAnswers;
  scripted.direct = c.direct;
  core.answer(bridge::id::recovery_same_auto_group, c.sameGroups);
  core.answer(bridge::id::recovery_may_reconnect, c.mayReconnect);
  if (c.removedFromSub) {
    // Only the stored copy gets the mark. The entry connected and passed to run() below stays
    // unmarked, so the run must consult the list, not its argument, to refuse the reconnect.
    ZaviraEntry removed = entry;
    std::get<ClashZaviraEntry>(removed).removedFromSubAt = tunnels::EntryTime{std::chrono::seconds{1}};
    auto saving = list.save(removed, "stored groups");
    ASSERT_TRUE(testing::runUntil([&] { return saving.ready(); }));
    // Confirms that the mark reached the list, since the row's expectations depend on it.
    ASSERT_TRUE(list.entryById(key) && tunnels::entryRemovedFromSubAt(*list.entryById(key)));
  }
  connectTo(entry);
  // Started directly, so the admission rule plays no part. The false arrives at the core as the
  // final 0 of the reported outcome.
  auto running = flow.run(entry, false);
  ASSERT_EQ(scripted.recoveries.size(), 1u);
  scripted.recoveries[0].set_value(c.verdict);
  // The future completes when the run has ended, so the state, the token and the repeat are final
  // in the checks below.
  ASSERT_TRUE(testing::runUntil([&] { return running.ready(); }));
  EXPECT_FALSE(running.failed());
  EXPECT_EQ(scripted.refreshes, c.refreshes);
  EXPECT_EQ(scripted.directCalls, c.directCalls);
  EXPECT_EQ(scripted.reconnects, c.reconnects);
  EXPECT_EQ(lastRan(), "auto-s1|" + c.ran + "|0");
  EXPECT_EQ(ranCalls(), 1);
  EXPECT_EQ(flow.stateOf(key), c.state);
  EXPECT_FALSE(flow.runActive(key));
  // Only a run that did not help comes back.
  EXPECT_EQ(flow.hasRepeat(key), c.state == kExhausted || c.state == AutoFlowState::whitelist);
  // The sink is shared with the models, so this also shows that nothing else wrote a line during
  // the run.
  EXPECT_EQ(linesWith("[ServerRecovery] "), static_cast<int>(logLines.size()));
  EXPECT_GE(linesWith(c.logged), 1) << c.logged;
}

// gtest builds the test names from this, so each RunCase name must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, AutoNoLiveRunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A refresh that throws counts as not answered and is logged without its
// address; the run goes on through the tunnel.
TEST_F(ServerRecoveryTest, AThrowingRefreshIsLoggedRedactedAndCountsAsNotAnswered) {
  // TUN mode gives the run two fetches, past the tunnel and then through it. Both throw, hence two
  // calls and two log lines.
  appState.tunEnabled = true;
  RecoveryHost host = scripted.host();
  int calls = 0;
  host.refreshSubscription = [&](const std::string&, const std::optional<std::string>&, bool) {
    ++calls;
    return bridge::Future<bool>::failure(
        std::make_exception_ptr(std::runtime_error("fetch https://sub.example.com/t/SECRET failed")));
  };
  // A second flow with the altered host shares the fixture's models and clock. The fixture's own
  // flow hears of the connection too, but gets no event that would start a run.
  ServerRecovery throwing{host, appState, groups, list, store, core.api(), clock, sink};
  connectTo(entry);
  auto running = throwing.run(entry, false);
  scripted.recoveries.at(0).set_value(Verdict::servers);
  ASSERT_TRUE(testing::runUntil([&] { return running.ready(); }));
  EXPECT_FALSE(running.failed());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(linesWith("[ServerRecovery] subscription s1: the refresh failed: fetch <url> failed"), 2);
  EXPECT_EQ(linesWith("SECRET"), 0);
  EXPECT_EQ(throwing.stateOf(key), kExhausted);
  throwing.dispose();
}

TEST_F(ServerRecoveryTest, DisposeCancelsTimersAndStopsNotifying) {
  startRun();
  finishRecovery(0, AutoFlowState::exhausted);
  // Adds a 5 s deferral to the 30 s repeat already armed, so dispose() has two timers to cancel.
  flow.defer(key, std::chrono::seconds(5));
  // Read just before dispose(), so that the signals from the run itself do not count.
  const int before = notified;
  flow.dispose();
  EXPECT_EQ(clock->pendingCount(), 0u);
  EXPECT_TRUE(scripted.listeners.empty());
  // On a live flow, going from exhausted to idle would notify. After dispose() neither this call
  // nor the group change below may emit anything.
  flow.setState(key, AutoFlowState::idle);
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(notified, before);
}

}  // namespace vexo::app::diagnostics
