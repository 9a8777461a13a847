#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_no_live_flow.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace no_live_flow_testing {

ClashZaviraEntry flowAuto(const std::string& id, std::optional<std::string> subscription = std::string("s1")) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Auto";
  e.createdAt = EntryTime{std::chrono::seconds{1767225600}};
  e.subscriptionId = std::move(subscription);
  e.subscriptionItemKey = "vexo-auto";
  e.autoGroup = AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, {"a"}};
  return e;
}

// A snapshot of the key's group with one member, current or not.
bridge::ProxiesSnapshot flowSnapshot(const std::string& key, bool current) {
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

// The controller and the recovery as the test scripts them.
struct ScriptedHost {
  std::optional<ZaviraEntry> connected;
  std::optional<bool> answers;
  std::map<int, std::function<void()>> listeners;
  int nextListener = 0;
  struct Recovery {
    std::string key;
    bool force = false;
    std::function<bool()> cancelled;
    bridge::Promise<AutoFlowState> outcome;
  };
  std::vector<Recovery> recoveries;

  AutoFlowHost host() {
    AutoFlowHost h;
    h.connectedEntry = [this] { return connected; };
    h.tunnelAnswers = [this] { return answers; };
    h.listenController = [this](std::function<void()> fn) {
      const int id = nextListener++;
      listeners[id] = std::move(fn);
      return std::function<void()>([this, id] { listeners.erase(id); });
    };
    h.recover = [this](const ZaviraEntry& entry, bool force, std::function<bool()> cancelled) {
      recoveries.push_back({entryId(entry), force, std::move(cancelled), {}});
      return recoveries.back().outcome.future();
    };
    return h;
  }
  void changed() {
    auto copy = listeners;  // a listener may remove itself
    for (auto& [id, fn] : copy)
      if (listeners.contains(id)) fn();
  }
};

}  // namespace no_live_flow_testing

using namespace no_live_flow_testing;

class AutoNoLiveFlowTest : public ::testing::Test {
 protected:
  AutoNoLiveFlowTest() {
    QObject::connect(&flow, &AutoNoLiveFlow::changed, [this] { ++notified; });
    core.answer(bridge::id::recovery_admit_ms, std::uint32_t{0});
    core.answer(bridge::id::recovery_next_repeat_ms, std::optional<std::uint32_t>(30000));
  }
  ~AutoNoLiveFlowTest() override { flow.dispose(); }

  void connectTo(const ClashZaviraEntry& entry) {
    scripted.connected = entry;
    scripted.changed();
  }
  void disconnect() {
    scripted.connected.reset();
    scripted.changed();
  }
  void finishRecovery(std::size_t i, AutoFlowState outcome) {
    scripted.recoveries.at(i).outcome.set_value(outcome);
    testing::runPending();
  }
  std::size_t admitCalls() const { return static_cast<std::size_t>(core.calls(bridge::id::recovery_admit_ms)); }
  int linesWith(const std::string& part) const {
    return static_cast<int>(
        std::count_if(logLines.begin(), logLines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }

  shell::AppStateModelOptions flowOptions() {
    shell::AppStateModelOptions options;
    options.clock = clock;
    options.log = sink;
    return options;
  }

  const std::string key = "auto-s1";
  const ClashZaviraEntry entry = flowAuto(key);
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store{[this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets};
  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> logLines;
  shell::LogSink sink = [this](const std::string& line) { logLines.push_back(line); };
  std::vector<ZaviraEntry> entries;
  shell::AppStateModel appState{core.api(), flowOptions()};
  AutoGroupModel groups{core.api(), store, [this] { return entries; }, clock, sink};
  ZaviraListModel list{store, clock};
  ScriptedHost scripted;
  AutoNoLiveFlow flow{scripted.host(), appState, groups, list, store, core.api(), clock, sink};
  int notified = 0;
};

TEST_F(AutoNoLiveFlowTest, ANoLiveEventOfAnotherEntryChangesNothing) {
  flow.onNoLive(key);  // nothing connected
  connectTo(flowAuto("auto-s2"));
  flow.onNoLive(key);
  EXPECT_EQ(admitCalls(), 0u);
  EXPECT_TRUE(scripted.recoveries.empty());
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_EQ(notified, 0);
}

TEST_F(AutoNoLiveFlowTest, AnAdmissionOfZeroRunsAtOnceAndAFailedRunArmsTheRepeat) {
  connectTo(entry);
  flow.onNoLive(key);
  ASSERT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_FALSE(scripted.recoveries[0].force);
  const auto [admitKey, admitFlag] = core.lastArgs<std::string, bool>(bridge::id::recovery_admit_ms);
  EXPECT_EQ(admitKey, key);
  EXPECT_FALSE(admitFlag);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);

  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::exhausted);
  EXPECT_EQ(flow.settledKeys(), std::vector<std::string>{key});
  EXPECT_FALSE(flow.runActive(key));
  EXPECT_TRUE(flow.hasRepeat(key));
  clock->advance(std::chrono::milliseconds(29999));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(scripted.recoveries.size(), 2u);  // the repeat admitted a new run
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::refreshing);
  finishRecovery(1, AutoFlowState::idle);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(AutoNoLiveFlowTest, EventsDuringARunDeferOnceToItsEnd) {
  connectTo(entry);
  flow.onNoLive(key);
  flow.onNoLive(key);
  flow.onNoLive(key);
  EXPECT_EQ(linesWith("[AutoNoLiveFlow] auto-s1: no server answers again; deferred to the end of the run"), 1);
  EXPECT_EQ(static_cast<int>(logLines.size()), 1);
  EXPECT_EQ(admitCalls(), 1u);
  finishRecovery(0, AutoFlowState::idle);
  // The due deferral was taken up: asked again, and a new run started.
  EXPECT_EQ(admitCalls(), 2u);
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_EQ(scripted.recoveries.size(), 2u);
}

TEST_F(AutoNoLiveFlowTest, AnAdmissionDelayDefersByWholeSeconds) {
  core.answer(bridge::id::recovery_admit_ms, std::uint32_t{2500});
  connectTo(entry);
  flow.onNoLive(key);
  EXPECT_EQ(linesWith("[AutoNoLiveFlow] auto-s1: no server answers again; deferred by 2 s"), 1);
  EXPECT_TRUE(flow.hasDeferral(key));
  EXPECT_TRUE(scripted.recoveries.empty());
  core.answer(bridge::id::recovery_admit_ms, std::uint32_t{0});
  clock->advance(std::chrono::milliseconds(2500));
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
}

TEST_F(AutoNoLiveFlowTest, DisconnectingCancelsDeferralsRepeatsAndSettledStates) {
  connectTo(entry);
  flow.onNoLive(key);
  finishRecovery(0, AutoFlowState::whitelist);
  ASSERT_TRUE(flow.hasRepeat(key));
  flow.defer(key, std::chrono::seconds(5));
  ASSERT_TRUE(flow.hasDeferral(key));
  disconnect();
  EXPECT_FALSE(flow.hasDeferral(key));
  EXPECT_FALSE(flow.hasRepeat(key));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(AutoNoLiveFlowTest, ALiveMemberOnAnAnsweringTunnelEndsTheSettledState) {
  entries = {entry};
  connectTo(entry);
  flow.onNoLive(key);
  finishRecovery(0, AutoFlowState::exhausted);
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::exhausted);

  // A current member while the tunnel does not answer: the state stays and
  // the repeat still runs.
  scripted.answers = false;
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::exhausted);
  EXPECT_TRUE(flow.hasRepeat(key));
  clock->advance(std::chrono::seconds(30));
  ASSERT_EQ(scripted.recoveries.size(), 2u);
  finishRecovery(1, AutoFlowState::exhausted);
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::exhausted);

  // The tunnel answers again: the controller's change ends it.
  scripted.answers = true;
  scripted.changed();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(AutoNoLiveFlowTest, AGroupChangeWithALiveMemberEndsTheSettledState) {
  entries = {entry};
  connectTo(entry);
  flow.onNoLive(key);
  finishRecovery(0, AutoFlowState::noInternet);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::noInternet);
  EXPECT_FALSE(flow.hasRepeat(key));  // only a run that did not help repeats
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
}

TEST_F(AutoNoLiveFlowTest, ARunWhoseEndMayNotRunGoesIdleWithoutARepeat) {
  entries = {entry};
  connectTo(entry);
  flow.onNoLive(key);
  scripted.answers = true;
  groups.setRunningSnapshot(flowSnapshot(key, true));  // a live member came back meanwhile
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
}

TEST_F(AutoNoLiveFlowTest, LeavingTheEntryCancelsTheRunAndItsLateOutcomeChangesNothing) {
  connectTo(entry);
  flow.onNoLive(key);
  ASSERT_EQ(flow.stateOf(key), AutoFlowState::refreshing);
  disconnect();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_TRUE(scripted.recoveries[0].cancelled());
  finishRecovery(0, AutoFlowState::exhausted);
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.hasRepeat(key));
  EXPECT_TRUE(scripted.listeners.size() == 1u);  // only the flow's own listener is left
}

TEST_F(AutoNoLiveFlowTest, AFailedRecoveryEndsIdleAndIsLoggedWithoutItsUrls) {
  connectTo(entry);
  flow.onNoLive(key);
  scripted.recoveries[0].outcome.set_error(
      std::make_exception_ptr(std::runtime_error("fetch https://sub.example.com/t/SECRET failed")));
  testing::runPending();
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  EXPECT_FALSE(flow.runActive(key));
  ASSERT_EQ(linesWith("[AutoNoLiveFlow] auto-s1: the recovery failed: "), 1);
  EXPECT_EQ(linesWith("SECRET"), 0);
}

TEST_F(AutoNoLiveFlowTest, ARunNeedsASubscriptionAndTheConnection) {
  const ClashZaviraEntry alone = flowAuto(key, std::nullopt);
  connectTo(alone);
  flow.onNoLive(key);
  EXPECT_EQ(admitCalls(), 1u);
  EXPECT_TRUE(scripted.recoveries.empty());
  EXPECT_EQ(flow.stateOf(key), AutoFlowState::idle);
  flow.run(entry, true);  // a user request with an entry that has one
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_TRUE(scripted.recoveries[0].force);
}

TEST_F(AutoNoLiveFlowTest, DisposeCancelsTimersAndStopsNotifying) {
  connectTo(entry);
  flow.onNoLive(key);
  finishRecovery(0, AutoFlowState::exhausted);
  flow.defer(key, std::chrono::seconds(5));
  const int before = notified;
  flow.dispose();
  EXPECT_EQ(clock->pendingCount(), 0u);
  EXPECT_TRUE(scripted.listeners.empty());
  flow.setState(key, AutoFlowState::idle);
  groups.setRunningSnapshot(flowSnapshot(key, true));
  EXPECT_EQ(notified, before);
}

}  // namespace vexo::app::tunnels
