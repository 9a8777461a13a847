// The running tunnel's event handling on the scriptable core: state events,
// ticks, handshakes, proxies, errors and the reconnect after a dead TUN
// stack, with time moved by hand.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace zavira_events_test {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using bridge::ZaviraEvent;
using bridge::ZaviraState;
using control_testing::ControllerRig;
using store_testing::wireGuard;
using testing::FakeCoreApi;
using testing::ManualClock;

// Without ids the tick carries no connections list at all; an empty vector gives a list of none,
// which closes what is open. The chain DIRECT makes the route of these connections direct.
bridge::ZaviraStats stats(std::uint64_t rx, std::uint64_t tx, std::optional<std::vector<std::string>> ids = {}) {
  bridge::ZaviraStats s;
  s.rx_bytes = rx;
  s.tx_bytes = tx;
  if (ids) {
    bridge::ConnectionsSnapshot snap;
    for (const auto& cid : *ids) {
      bridge::ConnectionInfo c;
      c.id = cid;
      c.chains = {"DIRECT"};
      snap.connections.push_back(c);
    }
    snap.counter = ids->size();
    s.connections = snap;
  }
  return s;
}

ZaviraEvent stateEvent(ZaviraState s) { return ZaviraEvent{ZaviraEvent::StateChanged{s}}; }
ZaviraEvent tickEvent(bridge::ZaviraStats s) { return ZaviraEvent{ZaviraEvent::StatsTick{std::move(s)}}; }
ZaviraEvent errorEvent(std::string text) { return ZaviraEvent{ZaviraEvent::Error{std::move(text)}}; }

struct Diagnostic {
  std::string reason;
  std::string kind;
  std::string detail;
};

class ZaviraEventsTest : public ::testing::Test {
 protected:
  ZaviraEventsTest() {
    controller.diagnosticHook = [this](const std::string& reason, const std::string& kind, const std::string& detail,
                                       const std::optional<std::string>&) {
      diagnostics.push_back({reason, kind, detail});
    };
  }

  // Sets the phase alone: no connect runs, so no session or event stream comes with it, and tests
  // hand their events straight to onEvent.
  void connected(const std::string& tunnelId = "t1") {
    controller.setPhase(PhaseConnected{wireGuard(tunnelId), std::nullopt, std::nullopt});
  }
  const PhaseConnected& connectedPhase() const { return std::get<PhaseConnected>(controller.phase()); }
  bool logged(const std::string& line) const { return rig.logged(line); }
  // Matched by prefix because the rest of such lines holds error texts or type names.
  int loggedStarting(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : logLines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Stores the entry's text and lets every connect path hand out a handle.
  void storeAndAnswer(const std::string& tunnelId) {
    auto saved = store.save(wireGuard(tunnelId), "[Interface]\nPrivateKey = x\n");
    ASSERT_TRUE(testing::runUntil([&] { return saved.ready(); }));
    ASSERT_FALSE(saved.failed());
    // All three ways to connect are answered, so a test does not depend on which one the
    // controller picks for the entry.
    for (const std::int32_t path : {id::ZaviraHandle_connect_with_routing,
                                    id::ZaviraHandle_connect_via_clash_passthrough, id::ZaviraHandle_connect_via_clash})
      core.setReply(path, control_testing::coreHandleReply(9));
  }
  // Runs the loop's queued work, then moves the clock.
  void advance(std::chrono::milliseconds by) {
    // Timers started by queued work must exist before the clock moves, or they would count from
    // the later time. The second run lets the work of the timers now due go through.
    testing::runPending();
    clock->advance(by);
    testing::runPending();
  }

  // Members are built in this order: rig needs the folder's path, and the references below bind to
  // rig's members.
  QTemporaryDir dir;
  ControllerRig rig{fs::path(dir.path().toStdString())};
  FakeCoreApi& core = rig.core;
  std::shared_ptr<ManualClock> clock = rig.clock;
  ZaviraStore& store = rig.store;
  ZaviraListModel& list = rig.list;
  ActiveZaviraController& controller = rig.controller;
  std::vector<std::string>& logLines = rig.log;
  std::vector<Diagnostic> diagnostics;
};

TEST_F(ZaviraEventsTest, TicksNeedTheConnectedPhaseAndFeedTheHistoryAndTheConnections) {
  controller.setPhase(PhaseConnecting{wireGuard("t1")});
  // Dropped whole: no sample comes of it, and c0 never reaches the connections model, which ends
  // up with two records.
  controller.onEvent(tickEvent(stats(5, 5, std::vector<std::string>{"c0"})));
  controller.onEvent(ZaviraEvent{ZaviraEvent::HandshakeCompleted{12}});
  EXPECT_TRUE(controller.trafficHistory()->samples().empty());
  EXPECT_TRUE(controller.connections()->connections().empty());

  connected();
  controller.onEvent(tickEvent(stats(1000, 10, std::vector<std::string>{"c1", "c2"})));
  ASSERT_TRUE(connectedPhase().stats);
  EXPECT_EQ(connectedPhase().stats->rx_bytes, 1000u);
  // Sent goes from 10 to 30 and received from 1000 back to 400, so the second sample is {20, 0}.
  // The old list is carried over in the phase only; the connections model is left at its two
  // records.
  controller.onEvent(tickEvent(stats(400, 30)));  // a restarted engine, no connections list
  EXPECT_EQ(connectedPhase().stats->rx_bytes, 400u);
  ASSERT_TRUE(connectedPhase().stats->connections);  // the last list stays in the phase
  EXPECT_EQ(connectedPhase().stats->connections->connections.size(), 2u);
  const auto& samples = controller.trafficHistory()->samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1], (TrafficSample{20, 0}));  // 1000 then 400: 0, never negative
  EXPECT_EQ(controller.connections()->connections().size(), 2u);
  EXPECT_EQ(controller.connections()->connections().at("c1").route, RouteKind::direct);

  // With the two before, 63 ticks have come and the history holds its 60. None of these carries a
  // list, so c1 and c2 stay open.
  for (int i = 0; i < 61; ++i) controller.onEvent(tickEvent(stats(400 + i, 30)));
  EXPECT_EQ(controller.trafficHistory()->samples().size(), 60u);
  controller.onEvent(tickEvent(stats(500, 30, std::vector<std::string>{"c2"})));
  EXPECT_TRUE(controller.connections()->connections().at("c1").closedAt.has_value());

  controller.onEvent(ZaviraEvent{ZaviraEvent::HandshakeCompleted{87}});
  EXPECT_EQ(connectedPhase().handshakeMs, 87);
  EXPECT_EQ(connectedPhase().stats->rx_bytes, 500u);  // the copy keeps the stats
}

TEST_F(ZaviraEventsTest, ProxiesGoToTheirModelAndAutomaticGroupEventsToTheHook) {
  std::vector<bridge::AutoGroupEvent> routed;
  bridge::ProxiesSnapshot snapshot;
  snapshot.groups.push_back({"Proxy", {bridge::ProxyGroupKind::Selector{}}, "a", {"a", "b"}, std::nullopt});
  snapshot.proxies.push_back({"a", "Trojan", true});
  // The controller is idle here: proxy snapshots and group events are not tied to a phase, unlike
  // ticks.
  controller.onEvent(ZaviraEvent{ZaviraEvent::ProxiesUpdated{snapshot}});
  ASSERT_TRUE(controller.proxies()->snapshot());
  EXPECT_EQ(controller.proxies()->snapshot()->groups[0].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(controller.proxies()->snapshot()->proxies.at("a"), "Trojan");
  EXPECT_EQ(controller.proxies()->engineSnapshot(), snapshot);

  const bridge::AutoGroupEvent noLive{"auto-s1", 1767225600000, {bridge::AutoGroupEventKind::NoLive{}}};
  controller.onEvent(ZaviraEvent{ZaviraEvent::AutoGroup{noLive}});  // no hook: skipped
  controller.autoGroupEventHook = [&](const bridge::AutoGroupEvent& e) { routed.push_back(e); };
  controller.onEvent(ZaviraEvent{ZaviraEvent::AutoGroup{noLive}});
  // One entry, not two: the event sent before the hook was set is lost, not queued.
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0], noLive);
}

// A WireGuard core tells the handshake just before the connected state, a
// proxy tunnel's first traffic comes after it: either way the connected
// phase carries the time, and a handshake of an attempt that went back to
// connecting or ended is not carried into the next one.
TEST_F(ZaviraEventsTest, TheHandshakeBeforeOrAfterConnectedReachesTheConnectedPhase) {
  struct Case {
    const char* what;
    std::vector<ZaviraEvent> events;
    std::optional<std::int64_t> handshakeMs;
  };
  const ZaviraEvent handshake{ZaviraEvent::HandshakeCompleted{12}};
  // In the last case the 12 is stored in the connecting phase, the connecting event replaces that
  // phase with a fresh one, and connected finds no time to carry.
  const std::vector<Case> cases = {
      {"before", {handshake, stateEvent(ZaviraState::connected)}, 12},
      {"after", {stateEvent(ZaviraState::connected), handshake}, 12},
      {"none", {stateEvent(ZaviraState::connected)}, std::nullopt},
      {"then connecting again",
       {handshake, stateEvent(ZaviraState::connecting), stateEvent(ZaviraState::connected)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controller.setPhase(PhaseConnecting{wireGuard("t1")});
    for (const auto& e : c.events) controller.onEvent(e);
    ASSERT_TRUE(std::holds_alternative<PhaseConnected>(controller.phase()));
    EXPECT_EQ(connectedPhase().handshakeMs, c.handshakeMs);
    // Ends the tunnel as the core would, so the next case starts from a tunnel that is gone; the
    // case without a handshake then shows that no 12 leaks over.
    controller.onEvent(stateEvent(ZaviraState::disconnected));
  }
}

TEST_F(ZaviraEventsTest, StateEventsMoveThePhaseOfTheEntryAndIdleIgnoresThem) {
  controller.onEvent(stateEvent(ZaviraState::connected));
  EXPECT_TRUE(controller.idle());
  controller.setPhase(PhaseConnecting{wireGuard("t1")});
  list.markFailed("t1");
  controller.onEvent(stateEvent(ZaviraState::connected));
  ASSERT_TRUE(std::holds_alternative<PhaseConnected>(controller.phase()));
  EXPECT_FALSE(connectedPhase().stats.has_value());
  EXPECT_FALSE(list.failures().contains("t1"));  // reaching connected clears the mark
  controller.onEvent(stateEvent(ZaviraState::disconnecting));
  EXPECT_TRUE(std::holds_alternative<PhaseDisconnecting>(controller.phase()));
  // The engine's states are followed in the order they come, even from disconnecting back to
  // connecting.
  controller.onEvent(stateEvent(ZaviraState::connecting));
  EXPECT_TRUE(std::holds_alternative<PhaseConnecting>(controller.phase()));
  controller.onEvent(stateEvent(ZaviraState::disconnected));
  EXPECT_TRUE(controller.idle());
  // The core reported the end itself, so the controller must not ask for it again.
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 0);
}

TEST_F(ZaviraEventsTest, ErrorEventsRecordTheirReasonFailTheTunnelAndCleanUpAfter100ms) {
  struct Case {
    const char* text;
    bool connectedFirst;
    const char* reason;
    int inboundDeaths;
  };
  // The same text is filed as runtime or connect by the phase alone, while the inbound text wins
  // over the phase and is the only one counted in the statistics.
  const std::vector<Case> cases = {
      {"engine: inbound listener died: address in use", true, "inbound_death", 1},
      {"proxy handshake failed", true, "runtime", 0},
      {"proxy handshake failed", false, "connect", 0},
  };
  int inboundDeaths = 0;
  StatisticsHooks recorder;
  recorder.countInboundDeath = [&] {
    ++inboundDeaths;
    return shell::settledFuture();
  };
  controller.statisticsRecorder = recorder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Records, counter and failure mark start empty in each case, so the checks below see only
    // what this error did.
    diagnostics.clear();
    inboundDeaths = 0;
    if (c.connectedFirst) {
      connected();
    } else {
      controller.setPhase(PhaseConnecting{wireGuard("t1")});
    }
    list.clearFailed("t1");
    controller.onEvent(errorEvent(c.text));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].reason, c.reason);
    EXPECT_EQ(diagnostics[0].kind, "ConnectFailed");
    EXPECT_EQ(diagnostics[0].detail, c.text);
    EXPECT_EQ(inboundDeaths, c.inboundDeaths);
    const auto* failed = std::get_if<PhaseFailed>(&controller.phase());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->errorText, c.text);
    EXPECT_EQ(failed->entry ? entryId(*failed->entry) : "", "t1");
    EXPECT_TRUE(list.failures().contains("t1"));
    // One millisecond before the clean-up the failure still shows; the next one makes the 100 ms
    // full and the phase goes idle.
    advance(99ms);
    EXPECT_FALSE(controller.idle());
    advance(1ms);
    EXPECT_TRUE(testing::runUntil([&] { return controller.idle(); }));
  }
  // Idle: the error is still recorded and fails without an entry.
  diagnostics.clear();
  controller.onEvent(errorEvent("boom"));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].reason, "connect");
  const auto* failed = std::get_if<PhaseFailed>(&controller.phase());
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->entry.has_value());
}

TEST_F(ZaviraEventsTest, ADeadTunStackReconnectsOnceASecondOneWithin30sFails) {
  storeAndAnswer("t1");
  // Waits in the scripted stream until the reconnect subscribes, and then moves the phase to
  // connected.
  core.streamItem(id::ZaviraHandle_events, stateEvent(ZaviraState::connected));
  connected();
  controller.trafficHistory()->add(10, 10);
  // This first death is second 0 for the times below. No reconnect came before, so it qualifies,
  // and the phase is back in connecting before any time passes.
  controller.onEvent(errorEvent("tun stack died: device removed"));
  ASSERT_TRUE(std::holds_alternative<PhaseConnecting>(controller.phase()));
  EXPECT_TRUE(list.failures().contains("t1"));
  EXPECT_TRUE(
      logged("[ActiveZaviraController] tun-death auto-reconnect for t1 (reason=\"tun stack died: device removed\")"));
  EXPECT_EQ(diagnostics.back().reason, "tun_death");
  EXPECT_TRUE(controller.trafficHistory()->samples().empty());  // the sub-models start over
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 0);        // the dead tunnel is not asked

  const std::uint64_t before = controller.connectGeneration();
  // The delay is a full second: at 999 ms the generation is unchanged, and the last millisecond
  // raises it by one.
  advance(999ms);
  EXPECT_EQ(controller.connectGeneration(), before);
  advance(1ms);  // the reconnect goes through connect()
  EXPECT_EQ(controller.connectGeneration(), before + 1);
  ASSERT_TRUE(testing::runUntil([&] { return std::holds_alternative<PhaseConnected>(controller.phase()); }));
  EXPECT_NE(controller.session(), nullptr);
  EXPECT_FALSE(list.failures().contains("t1"));

  // 10 s after the first, with that reconnect over: too soon, it fails.
  advance(9s);
  controller.onEvent(errorEvent("tun stack died"));
  const auto* failed = std::get_if<PhaseFailed>(&controller.phase());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->errorText, "tun stack died");
  EXPECT_EQ(loggedStarting("[ActiveZaviraController] tun-death auto-reconnect for "), 1);
  advance(100ms);
  EXPECT_TRUE(testing::runUntil([&] { return controller.idle(); }));
  // The dead first tunnel was never asked to disconnect, so the single call belongs to the session
  // of the reconnect.
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 1);  // this session is taken down

  // 30 s after the first one began, a death qualifies again.
  connected();
  // The clock stands 10.1 s after the first death: 1 s of delay, 9 s more and the 100 ms clean-up.
  // Twenty more make 30.1 s, past the 30 s spacing.
  advance(20s);
  controller.onEvent(errorEvent("tun stack died"));
  EXPECT_TRUE(std::holds_alternative<PhaseConnecting>(controller.phase()));
  EXPECT_EQ(loggedStarting("[ActiveZaviraController] tun-death auto-reconnect for "), 2);
}

TEST_F(ZaviraEventsTest, AReconnectAfterTunDeathStandsBackWhenSomethingElseActedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(ActiveZaviraController&)> meanwhile;
    bool idleAfter;
  };
  // The first case leaves the connecting phase by going idle, the second by failing, so in both
  // the waiting reconnect finds a phase that is no longer its own.
  const std::vector<Case> cases = {
      {"the user disconnected",
       [](ActiveZaviraController& c) {
         auto stop = c.disconnect();
         EXPECT_TRUE(testing::runUntil([&] { return stop.ready(); }));
       },
       true},
      {"a second death while it waits fails the tunnel",
       [](ActiveZaviraController& c) { c.onEvent(errorEvent("tun stack died again")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts more than 30 s between the deaths of the two cases, or the second would fail at once.
    // Its reconnect also needs the running mark, which the first case's reconnect cleared as it
    // stood back.
    advance(31s);
    connected();
    controller.onEvent(errorEvent("tun stack died"));
    ASSERT_TRUE(std::holds_alternative<PhaseConnecting>(controller.phase()));
    const std::uint64_t generation = controller.connectGeneration();
    c.meanwhile(controller);
    EXPECT_EQ(controller.idle(), c.idleAfter);
    // Long enough for both timers: the 100 ms clean-up after the failure and the 1 s delay of the
    // reconnect.
    advance(1s);
    EXPECT_EQ(controller.connectGeneration(), generation);  // no connect of its own
    EXPECT_TRUE(testing::runUntil([&] { return controller.idle(); }));
  }
}

TEST_F(ZaviraEventsTest, AConnectListensToTheStreamConnectedWritesTheAnchorAndAStreamErrorFails) {
  storeAndAnswer("t1");
  // The order matters: a tick before connected would be dropped, and the error ends the stream, so
  // it comes last.
  core.streamItem(id::ZaviraHandle_events, stateEvent(ZaviraState::connected));
  core.streamItem(id::ZaviraHandle_events, ZaviraEvent{ZaviraEvent::HandshakeCompleted{31}});
  core.streamItem(id::ZaviraHandle_events, tickEvent(stats(100, 50, std::vector<std::string>{"c1"})));
  core.streamError(id::ZaviraHandle_events, "the engine went away at https://ctl.example/t?token=s3cret");

  auto connect = controller.connect(wireGuard("t1"), &rig.appState, false);
  ASSERT_TRUE(testing::runUntil([&] { return connect.ready(); }));
  // The log line shows a placeholder for the address, and the prefix stops at the bracket because
  // the type name after it is not part of the check.
  const std::string streamLine = "[ActiveZaviraController] event stream error for t1: the engine went away at <url> (";
  ASSERT_TRUE(testing::runUntil([&] { return loggedStarting(streamLine) == 1; }));
  EXPECT_EQ(core.calls(id::ZaviraHandle_events), 1);
  // The anchor goes out through the app state's own queue, so it may land after the stream error.
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(id::set_last_active_zavira_id) >= 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::optional<std::string>>(id::set_last_active_zavira_id)), "t1");
  // One connection and one sample show that the tick got through before the stream failed, and
  // that failing alone empties nothing.
  EXPECT_EQ(controller.connections()->connections().size(), 1u);
  EXPECT_EQ(controller.trafficHistory()->samples().size(), 1u);
  const auto* failed = std::get_if<PhaseFailed>(&controller.phase());
  ASSERT_NE(failed, nullptr);
  // The failed phase keeps a text of its own, so the query value must be gone from there as well
  // as from the log.
  EXPECT_EQ(failed->errorText.find("s3cret"), std::string::npos);
  EXPECT_TRUE(list.failures().contains("t1"));
  advance(100ms);
  EXPECT_TRUE(testing::runUntil([&] { return controller.idle(); }));
  EXPECT_TRUE(controller.connections()->connections().empty());  // the clean-up empties the sub-models
}

TEST_F(ZaviraEventsTest, AfterConnectedRunsOnceTheProbeEndsOnlyForAHealthyTunnelStillConnected) {
  struct Case {
    const char* name;
    std::optional<bool> healthy;
    bool leaveConnected;
    std::vector<std::string> hookCalls;
    bool skippedLine;
  };
  // Only a verdict of false holds the hook back with a log line; leaving the connected phase holds
  // it back without one.
  const std::vector<Case> cases = {
      {"healthy", true, false, {"p1"}, false},
      {"no verdict yet", std::nullopt, false, {"p1"}, false},
      {"no probe answered", false, false, {}, true},
      {"left the connected phase", true, true, {}, false},
  };
  const std::string skipped =
      "[ActiveZaviraController] the tunnel answered no probe: afterConnected skipped; the next trigger fetches";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skipped line of one case would otherwise still be found in the next.
    logLines.clear();
    std::vector<std::string> hookCalls;
    RoutingHooks hooks;
    hooks.afterConnected = [&](const std::string& preset) {
      hookCalls.push_back(preset);
      return shell::settledFuture();
    };
    controller.routingHooks = hooks;
    connected();
    controller.start_.routingPreset = "p1";
    bridge::Promise<void> probe;
    // No connect ran, so the session is null both at the call and at the check after the wait; it
    // matches, and the phase alone decides.
    controller.runAfterConnected(probe.future());
    EXPECT_FALSE(controller.start_.routingPreset.has_value());  // read once
    // Set while the probe is still open: the task reads the verdict and the phase after the wait,
    // not at the call.
    controller.probes_.healthy = c.healthy;
    if (c.leaveConnected) controller.setPhase(PhaseConnecting{wireGuard("t1")});
    // A probe that fails still counts as ended, so the hook runs in the first two cases despite
    // the error.
    probe.set_error(std::make_exception_ptr(std::runtime_error("probe failed")));  // ignored
    testing::runPending();
    EXPECT_EQ(hookCalls, c.hookCalls);
    EXPECT_EQ(logged(skipped), c.skippedLine);
  }
  // Without a preset nothing waits for the probe.
  controller.runAfterConnected(shell::settledFuture());
  EXPECT_FALSE(logged("[ActiveZaviraController] routing hook afterConnected threw: "));
}

}  // namespace zavira_events_test
}  // namespace vexo::app::tunnels
