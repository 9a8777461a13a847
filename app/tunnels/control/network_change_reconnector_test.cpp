/*
 * Drives NetworkChangeReconnector on a manual clock against a fake tunnel and a fake source of
 * network kinds, and checks what it logs, reports, probes and cycles. A test puts the tunnel in a
 * phase, starts the reconnector, lets time pass and sends a kinds event; the outcome lands in the
 * fixture's lists and the fake's counters. Time moves only through clock->advance, so the expected
 * milliseconds are exact sums of the waits. The first test checks the plain functions on sets of
 * kinds, and the last binds a real controller instead of the fake.
 */
#include "app/tunnels/control/network_change_reconnector.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono_literals;
using K = NetworkKind;
using P = ReconnectPhaseKind;

// A tunnel owner whose answers the test sets.
struct FakeTunnel {
  P kind = P::idle;
  std::optional<ZaviraEntry> entry;
  std::uint64_t session = 0;
  std::vector<std::string> notes;
  std::vector<bool> probeAnswers;  // one per probe; false once used up
  std::size_t probes = 0;
  std::vector<bool> disconnects;
  int connects = 0;
  bool holdConnect = false;
  bool failDisconnect = false;
  // Shares its state with the future that connect() returned, so set_value() here finishes that
  // connect later.
  std::optional<bridge::Promise<void>> heldConnect;
  std::map<int, std::function<void()>> listeners;
  int nextListener = 0;

  // Changes the phase first and then calls the listeners, so a listener already reads the new
  // phase. A listener may remove itself or another while it is called: the loop walks a copy, and
  // the contains check skips one that an earlier call took away.
  void set(P k) {
    kind = k;
    if (k == P::connected) ++session;
    auto copy = listeners;
    for (auto& [id, fn] : copy) {
      if (listeners.contains(id)) fn();
    }
  }

  // The functions capture this, so the fake must stay at its address while a reconnector uses the
  // result. Values are read at the call, which lets a test change kind or probeAnswers after
  // binding.
  ReconnectorController bind() {
    ReconnectorController c;
    c.phaseKind = [this] { return kind; };
    c.phaseEntry = [this] { return kind == P::idle ? std::nullopt : entry; };
    c.runningSession = [this]() -> std::optional<std::uint64_t> {
      if (kind != P::connected) return std::nullopt;
      return session;
    };
    c.noteNetworkChange = [this](const std::string& label) { notes.push_back(label); };
    c.probeProxyOnce = [this] {
      bridge::Promise<bool> p;
      // Read before the increment: with probeAnswers {false, false, true} the third probe sees
      // index 2 and answers true, a fourth answers false.
      p.set_value(probes < probeAnswers.size() && probeAnswers[probes]);
      ++probes;
      return p.future();
    };
    c.disconnect = [this](bool keepAnchor) {
      disconnects.push_back(keepAnchor);
      // Fails before set(), so the phase stays as it was and no listener is called.
      if (failDisconnect) return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("boom")));
      set(P::idle);
      bridge::Promise<void> p;
      p.set_value();
      return p.future();
    };
    // Goes only as far as connecting, even when the future is already complete; a test that wants
    // the tunnel up calls set(P::connected) itself.
    c.connect = [this](const ZaviraEntry&, shell::AppStateModel&) {
      ++connects;
      set(P::connecting);
      bridge::Promise<void> p;
      if (holdConnect) {
        heldConnect = p;
      } else {
        p.set_value();
      }
      return p.future();
    };
    c.listen = [this](std::function<void()> fn) -> std::function<void()> {
      const int id = nextListener++;
      listeners.emplace(id, std::move(fn));
      return [this, id] { listeners.erase(id); };
    };
    return c;
  }
};

// A source of network kinds with one listener slot: a later listen() replaces the earlier one.
// current is read when it is asked for, so a test may fill it after the reconnector has been
// built.
struct FakeKinds {
  std::vector<K> current;
  std::function<void(std::vector<K>)> listener;
  NetworkKindsSource bind() {
    NetworkKindsSource s;
    s.current = [this] {
      bridge::Promise<std::vector<K>> p;
      p.set_value(current);
      return p.future();
    };
    s.listen = [this](std::function<void(std::vector<K>)> fn) { listener = std::move(fn); };
    return s;
  }
};

// Members are built in the order they are declared, and that order matters: appState's options use
// clock, and reconnector binds the objects above it, so it must stay last. Being last it is also
// destroyed first, while the objects its callbacks point to still exist.
class ReconnectorTest : public ::testing::Test {
 protected:
  ReconnectorTest() {
    testing::ensureQtApp();
    appState.reconnectOnNetChange = true;
    tunnel.entry = store_testing::wireGuard("t1");
  }

  shell::AppStateModelOptions appStateOptions() {
    shell::AppStateModelOptions o;
    o.clock = clock;
    o.log = [](const std::string&) {};
    o.readLogonEntry = [] { return std::optional<std::string>(); };
    return o;
  }

  // Starts with the tunnel in `phase` and kinds `initial`, then lets `settle` pass.
  void startWith(P phase, std::vector<K> initial, std::chrono::milliseconds settle = 120s) {
    tunnel.kind = phase;
    // Set by hand and not through set(), so no listener hears of a transition before the start.
    if (phase == P::connected) tunnel.session = 1;
    kinds.current = std::move(initial);
    auto started = reconnector->start();
    ASSERT_TRUE(started.ready());
    // The default 120 s is past both the 30 s cooldown after a transition and the 90 s between
    // cycles, so neither gets in the way of a test's first event.
    clock->advance(settle);
  }

  // Reports into the fixture's lists.
  std::unique_ptr<NetworkChangeReconnector> makeReconnector() {
    return std::make_unique<NetworkChangeReconnector>(
        tunnel.bind(), appState, kinds.bind(),
        [this](const std::string& a, const std::string& b) { kindChanges.push_back(a + ">" + b); },
        [this](bool ok, std::int64_t ms) { cycles.emplace_back(ok, ms); }, clock,
        [this](const std::string& line) { lines.push_back(line); });
  }

  // Needs a reconnector that has subscribed; calling the empty std::function would throw
  // std::bad_function_call.
  void event(std::vector<K> k) { kinds.listener(std::move(k)); }

  bool logged(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  shell::AppStateModel appState{core.api(), appStateOptions()};
  FakeTunnel tunnel;
  FakeKinds kinds;
  std::vector<std::string> lines;
  std::vector<std::string> kindChanges;
  std::vector<std::pair<bool, std::int64_t>> cycles;
  std::unique_ptr<NetworkChangeReconnector> reconnector = makeReconnector();
};

TEST(NetworkKindSets, LabelsAndMeaningfulChanges) {
  struct LabelCase {
    NetworkKinds kinds;
    std::string label;
  };
  // The label names one kind, by rank and not by place in the list: wifi before ethernet before
  // mobile before other. A VPN adapter does not count, so {vpn} alone is "none".
  for (const auto& c : std::vector<LabelCase>{{{}, "none"},
                                              {{K::none, K::vpn}, "none"},
                                              {{K::vpn}, "none"},
                                              {{K::ethernet, K::wifi}, "wifi"},
                                              {{K::ethernet, K::mobile}, "ethernet"},
                                              {{K::mobile, K::other}, "mobile"},
                                              {{K::bluetooth}, "other"}}) {
    EXPECT_EQ(networkKindLabel(c.kinds), c.label) << networkKindsText(c.kinds);
  }
  struct ChangeCase {
    NetworkKinds previous, next;
    bool meaningful;
  };
  // In these cases a change is meaningful when a physical kind is added and none is lost. {wifi}
  // to {wifi,ethernet} adds one; {wifi} to {ethernet} gains ethernet but loses wifi, so it does
  // not count. An empty list and {none} give the same result.
  for (const auto& c : std::vector<ChangeCase>{{{K::none}, {K::wifi}, true},
                                               {{}, {K::wifi}, true},
                                               {{K::wifi}, {K::wifi, K::ethernet}, true},
                                               {{K::wifi}, {K::ethernet}, false},
                                               {{K::wifi, K::ethernet}, {K::ethernet}, false},
                                               {{K::wifi}, {K::none}, false},
                                               {{K::wifi}, {}, false}}) {
    EXPECT_EQ(isMeaningfulNetworkChange(c.previous, c.next), c.meaningful)
        << networkKindsText(c.previous) << " -> " << networkKindsText(c.next);
  }
  EXPECT_EQ(physicalNetworkKinds({K::wifi, K::vpn, K::wifi}), (NetworkKinds{K::wifi}));
  EXPECT_EQ(networkKindsText({K::wifi, K::ethernet}), "[wifi,ethernet]");
}

// The change table with the setting on, the tunnel up long enough.
TEST_F(ReconnectorTest, TheChangeTable) {
  struct Case {
    P phase;
    std::vector<K> before, after;
    std::string line;  // "" for no line at all
    // Filled only when the label changes: {wifi} to {wifi,ethernet} keeps the label wifi and
    // reports nothing.
    std::vector<std::string> kindChanges;
    // Given to the controller on meaningful changes only, as the label of the new kinds.
    std::vector<std::string> notes;
    std::size_t disconnects;
  };
  const std::vector<Case> cases = {
      // A VPN adapter coming is no change at all.
      {P::connected, {K::wifi}, {K::wifi, K::vpn}, "", {}, {}, 0},
      {P::connected,
       {K::wifi},
       {K::ethernet},
       "skipping non-meaningful change (was=[wifi] now=[ethernet])",
       {"wifi>ethernet"},
       {},
       0},
      {P::connected, {K::wifi}, {K::none}, "skipping no-network event (was=[wifi] now=[none])", {"wifi>none"}, {}, 0},
      {P::connected,
       {K::wifi},
       {K::wifi, K::ethernet},
       "the tunnel answers after the change; left up",
       {},
       {"wifi"},
       0},
      // While connecting a meaningful change cycles at once, without probing.
      {P::connecting,
       {K::none},
       {K::wifi},
       "previous=[none] next=[wifi]; cycling tunnel \"wg t1\"",
       {"none>wifi"},
       {"wifi"},
       1},
      // Idle: reported nowhere but the controller.
      {P::idle, {K::none}, {K::wifi}, "", {}, {"wifi"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(networkKindsText(physicalNetworkKinds(c.before)) + " -> " +
                 networkKindsText(physicalNetworkKinds(c.after)));
    // Assigned in place, so functions bound to the fake's address stay valid. A fresh fake and a
    // fresh reconnector keep one case's last cycle time and probe count out of the next.
    tunnel = FakeTunnel{};
    tunnel.entry = store_testing::wireGuard("t1");
    tunnel.probeAnswers = {true};
    lines.clear();
    kindChanges.clear();
    reconnector = makeReconnector();
    startWith(c.phase, c.before);
    event(c.after);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("reconnect-on-network-change: ")) << lines[0];
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    EXPECT_EQ(kindChanges, c.kindChanges);
    EXPECT_EQ(tunnel.notes, c.notes);
    EXPECT_EQ(tunnel.disconnects.size(), c.disconnects);
  }
}

TEST_F(ReconnectorTest, WithTheSettingOffChangesAreReportedButNothingCycles) {
  appState.reconnectOnNetChange = false;
  // Connecting is the phase where this change would cycle at once with the setting on, so the
  // empty disconnects list below comes from the setting.
  startWith(P::connecting, {K::none});
  event({K::wifi});
  EXPECT_EQ(kindChanges, (std::vector<std::string>{"none>wifi"}));
  EXPECT_EQ(tunnel.notes, (std::vector<std::string>{"wifi"}));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(tunnel.disconnects.empty());
}

TEST_F(ReconnectorTest, TheCooldownAfterATransitionEndsAtExactlyThirtySeconds) {
  // No settling time: the transition made by the next line must be the moment the cooldown counts
  // from.
  startWith(P::connecting, {K::wifi}, 0s);
  tunnel.set(P::connected);
  clock->advance(29900ms);
  event({K::wifi, K::ethernet});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "reconnect-on-network-change: skipping (tunnel transitioned 29900ms ago, cooldown 30s) "
            "was=[wifi] now=[wifi,ethernet]");
  EXPECT_EQ(tunnel.probes, 0u);

  // 29900 + 100 ms is exactly 30 s, and the cooldown no longer holds at that moment.
  clock->advance(100ms);
  tunnel.probeAnswers = {true};
  // Mobile is added so that this is again a meaningful change; repeating the last set would be no
  // change at all.
  event({K::wifi, K::ethernet, K::mobile});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("the tunnel answers after the change; left up"), std::string::npos) << lines[1];
  EXPECT_EQ(tunnel.probes, 1u);
}

TEST_F(ReconnectorTest, ATunnelAnsweringTheThirdProbeIsLeftUpAndCountedWithTheProbesTime) {
  startWith(P::connected, {K::wifi});
  tunnel.probeAnswers = {false, false, true};
  event({K::wifi, K::ethernet});
  EXPECT_TRUE(reconnector->cycling());
  // The first probe went out with the event, the second follows after 3 s and the third 5 s later,
  // which gives the 8000 ms reported below.
  clock->advance(3s);
  EXPECT_EQ(tunnel.probes, 2u);
  clock->advance(5s);
  EXPECT_EQ(tunnel.probes, 3u);
  EXPECT_FALSE(reconnector->cycling());
  EXPECT_TRUE(tunnel.disconnects.empty());
  EXPECT_EQ(cycles, (std::vector<std::pair<bool, std::int64_t>>{{true, 8000}}));
  // The tunnel was not touched: the next change may cycle at once.
  EXPECT_EQ(reconnector->lastCycleAt(), common::Clock::TimePoint{});
}

TEST_F(ReconnectorTest, FiveFailedProbesCycleTheTunnelAndTheOutcomeIsReported) {
  startWith(P::connected, {K::wifi});
  event({K::wifi, K::ethernet});
  // The waits between the five probes, which go out at 0, 3, 8, 16 and 30 s. probeAnswers is
  // empty, so each of them answers false.
  clock->advance(3s + 5s + 8s + 14s);
  EXPECT_EQ(tunnel.probes, 5u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "reconnect-on-network-change: previous=[wifi] next=[wifi,ethernet]; cycling tunnel \"wg t1\"");
  EXPECT_EQ(tunnel.disconnects, (std::vector<bool>{false}));
  EXPECT_EQ(tunnel.connects, 0);
  clock->advance(300ms);
  EXPECT_EQ(tunnel.connects, 1);
  // The cycle is over once the connect's future completes, but its outcome is reported only when
  // the phase reaches connected.
  EXPECT_FALSE(reconnector->cycling());
  EXPECT_TRUE(cycles.empty());  // still connecting
  clock->advance(2s);
  tunnel.set(P::connected);
  // 30000 ms of probing, 300 ms up to the connect and 2000 ms until connected make 32300.
  EXPECT_EQ(cycles, (std::vector<std::pair<bool, std::int64_t>>{{true, 32300}}));
  EXPECT_TRUE(tunnel.listeners.size() == 1u);  // only the phase watch is left
}

TEST_F(ReconnectorTest, TheSecondChangeWithinNinetySecondsOfACycleIsSkipped) {
  startWith(P::connecting, {K::none});
  event({K::wifi});
  clock->advance(300ms);
  EXPECT_EQ(tunnel.connects, 1);
  // Stamped when the connect has finished, 300 ms after the event, not when the cycle began.
  const auto cycleEnd = reconnector->lastCycleAt();
  EXPECT_EQ(cycleEnd, clock->now());
  // 60 s is past the 30 s cooldown after the last transition, so the skip comes from the 90 s
  // interval.
  clock->advance(60s);
  event({K::wifi, K::ethernet});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "reconnect-on-network-change: skipping (last cycle 60s ago, min interval 90s) was=[wifi] "
            "now=[wifi,ethernet]");
  // The waiting for the outcome gave up after 30 s with a failure.
  EXPECT_EQ(cycles, (std::vector<std::pair<bool, std::int64_t>>{{false, 30300}}));
}

TEST_F(ReconnectorTest, AConnectThatDoesNotFinishIsWaitedForNinetySeconds) {
  tunnel.holdConnect = true;
  startWith(P::connecting, {K::none});
  event({K::wifi});
  clock->advance(300ms);
  EXPECT_TRUE(reconnector->cycling());
  // The wait for the connect's own future ends after 90 s. cycling() must drop then, because a
  // change that arrives during a cycle starts no other.
  clock->advance(90s);
  EXPECT_FALSE(reconnector->cycling());
  EXPECT_EQ(lines.back(),
            "reconnect-on-network-change: the reconnect did not finish in 90 s; no longer waiting for it");
  tunnel.heldConnect->set_value();  // late, changes nothing
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(ReconnectorTest, AFailedDisconnectEndsTheCycleAndLeavesTheLastCycleTime) {
  tunnel.failDisconnect = true;
  startWith(P::connecting, {K::none});
  // Called directly to get the future, which carries the disconnect's error; an event from the
  // stream has no caller to take it.
  auto handled = reconnector->onConnectivityChanged({K::wifi});
  ASSERT_TRUE(handled.ready());
  EXPECT_THROW(handled.get(), std::runtime_error);
  EXPECT_FALSE(reconnector->cycling());
  EXPECT_EQ(reconnector->lastCycleAt(), common::Clock::TimePoint{});
  EXPECT_EQ(tunnel.connects, 0);
}

TEST_F(ReconnectorTest, AFailedCycleFromTheStreamEndsInTheLogByTypeName) {
  tunnel.failDisconnect = true;
  startWith(P::connecting, {K::none});
  event({K::wifi});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("reconnect-on-network-change: the cycle failed: ")) << lines[1];
  EXPECT_EQ(lines[1].find("boom"), std::string::npos) << lines[1];
}

TEST_F(ReconnectorTest, AChangeDuringACycleUpdatesTheKindsButStartsNoOther) {
  startWith(P::connected, {K::wifi});
  event({K::wifi, K::ethernet});
  ASSERT_TRUE(reconnector->cycling());
  event({K::wifi, K::ethernet, K::mobile});
  EXPECT_EQ(reconnector->kinds(), (NetworkKinds{K::wifi, K::ethernet, K::mobile}));
  EXPECT_EQ(tunnel.notes, (std::vector<std::string>{"wifi", "wifi"}));
  // Still the one probe of the first change: the clock has not moved, so its second probe is not
  // due, and the other change sent none.
  EXPECT_EQ(tunnel.probes, 1u);
}

TEST_F(ReconnectorTest, AFailedFirstQueryLeavesTheKindsEmpty) {
  // A copy of the working source with only the first query replaced, so listen still works.
  NetworkKindsSource failing = kinds.bind();
  failing.current = [] {
    return bridge::Future<std::vector<K>>::failure(std::make_exception_ptr(std::runtime_error("no plugin")));
  };
  NetworkChangeReconnector r(tunnel.bind(), appState, failing, {}, {}, clock, [](const std::string&) {});
  tunnel.kind = P::idle;
  auto started = r.start();
  ASSERT_TRUE(started.ready());
  // The failed query ends inside start(); its future completes without an error.
  EXPECT_NO_THROW(started.get());
  EXPECT_TRUE(r.kinds().empty());
}

// The binding reads the real controller's phase and follows its notices.
TEST_F(ReconnectorTest, TheControllerBindingFollowsThePhase) {
  QTemporaryDir dir;
  const std::filesystem::path folder(dir.path().toStdString());
  auto secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store([folder] { return folder / "tunnels.json"; }, secrets);
  ZaviraListModel list(store, clock);
  ZaviraStarter starter(core.api(), makeDnsContextHooks(core.api()));
  ActiveZaviraController controller(starter, list, store, clock);
  const ReconnectorController bound = bindReconnectorController(controller);
  int notices = 0;
  auto stop = bound.listen([&] { ++notices; });
  EXPECT_EQ(bound.phaseKind(), P::idle);
  EXPECT_EQ(bound.phaseEntry(), std::nullopt);
  const ZaviraEntry e = store_testing::wireGuard("t1");
  controller.setPhase(PhaseConnecting{e});
  EXPECT_EQ(bound.phaseKind(), P::connecting);
  ASSERT_TRUE(bound.phaseEntry());
  EXPECT_EQ(entryId(*bound.phaseEntry()), "t1");
  EXPECT_EQ(bound.runningSession(), std::nullopt);  // no session while connecting
  controller.setPhase(PhaseDisconnecting{e});
  EXPECT_EQ(bound.phaseKind(), P::disconnecting);
  EXPECT_EQ(notices, 2);
  // After stop() the phase change below must leave the count at 2.
  stop();
  controller.setPhase(PhaseIdle{});
  EXPECT_EQ(notices, 2);
  bound.noteNetworkChange("ethernet");
  EXPECT_EQ(controller.networkKind(), "ethernet");
}

}  // namespace
}  // namespace vexo::app::tunnels
