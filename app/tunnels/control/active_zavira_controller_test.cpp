/*
 * Drives the controller through overlapping connects, disconnects and exits and checks who owns
 * the state afterwards. A test starts an operation, holds it open at one of its waits (a
 * before-connect promise or a held core call), starts a second one and then releases the waits in
 * a chosen order. Time moves when a test advances the rig's clock, so limits are checked one
 * millisecond before and exactly at their end. The outcome is read from the phase, the session,
 * the stored anchor, the log and the counts of core calls. Futures are settled before these are
 * read, because the coroutines go on in the Qt loop.
 */
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using testing::runPending;
using testing::runUntil;
using store_testing::settle_models;
using store_testing::wireGuard;

using control_testing::ControllerRig;

// The member order matters: the rig is built from the path of dir, and c refers into the rig.
// Destruction runs in reverse, so the controller and its store are gone before the temporary
// folder is removed.
class ActiveZaviraControllerTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  ActiveZaviraController& c = r.controller;

  // A before-connect hook whose answers the test gives, one per connect.
  std::vector<bridge::Promise<void>> hooks;
  // Promises are appended in the order in which connects reach the hook, so hooks[0] answers the
  // first connect after the vector was last empty. A test that holds several rounds must clear the
  // vector between them.
  void holdBeforeConnect() {
    c.beforeConnectHook = [this] {
      hooks.emplace_back();
      return hooks.back().future();
    };
  }
};

// The tail of the log line for a connect that was overtaken before the core was called; tests put
// the prefix with the tunnel id in front.
const std::string kCancelled = " was cancelled or replaced before it started; not started";

TEST_F(ActiveZaviraControllerTest, ASecondConnectDuringTheHookReplacesTheFirst) {
  holdBeforeConnect();
  auto first = c.connect(wireGuard("a"), &r.appState, false);
  auto second = c.connect(wireGuard("b"), &r.appState, true);
  // Both connects have raised the generation although neither hook has been answered: the count is
  // 2 while a still waits as generation 1.
  EXPECT_EQ(c.connectGeneration(), 2u);
  EXPECT_EQ(c.activeZaviraId(), "b");
  ASSERT_EQ(hooks.size(), 2u);
  // Resumes a, which now finds generation 2 instead of its own 1 and ends without a core start,
  // leaving b's phase as it is.
  hooks[0].set_value();
  r.settle(first);
  EXPECT_TRUE(r.logged("[ActiveZaviraController] connect for a" + kCancelled));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 0);
  hooks[1].set_value();
  r.settle(second);
  EXPECT_FALSE(second.failed());
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);
  EXPECT_EQ(r.lastStartedText(), "[Interface] b");
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_EQ(c.runningContent(), "[Interface] b");
  EXPECT_TRUE(c.automatic());
  // Counts event streams: the replaced connect must not have subscribed, or its events would reach
  // the state of b.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_events), 1);
}

TEST_F(ActiveZaviraControllerTest, AFailingBeforeConnectHookIsLoggedRedactedAndTheConnectGoesOn) {
  c.beforeConnectHook = [] {
    // The hook returns a failed future instead of throwing. The text carries an address with a
    // query so that the log check shows the whole address replaced by <url>, query included.
    return bridge::Future<void>::failure(
        std::make_exception_ptr(std::runtime_error("portal https://corp.example/login?t=secret down")));
  };
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  EXPECT_TRUE(r.logged("[ActiveZaviraController] beforeConnect failed: portal <url> down"));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);
}

TEST_F(ActiveZaviraControllerTest, ADisconnectDuringTheHookGoesIdleClearsTheAnchorAndCancels) {
  for (const bool keepAnchor : {false, true}) {
    SCOPED_TRACE(keepAnchor);
    // Set by hand, because the connect below is cancelled before it could write an anchor of its
    // own.
    r.appState.lastActiveZaviraId = "a";
    // Drops the promise of the previous round, so that hooks[0] below belongs to this round's
    // connect.
    hooks.clear();
    holdBeforeConnect();
    // The call counter runs on through both rounds, so the expectation is relative: one more write
    // when the anchor is cleared, no more when it is kept.
    const int anchorWrites = r.core.calls(id::set_last_active_zavira_id);
    auto connect = c.connect(wireGuard("a"), &r.appState, false);
    auto stop = c.disconnect(keepAnchor);
    EXPECT_TRUE(c.idle());  // at once, before the hook ends
    r.settle(stop);
    EXPECT_EQ(r.core.calls(id::set_last_active_zavira_id), anchorWrites + (keepAnchor ? 0 : 1));
    EXPECT_EQ(r.appState.lastActiveZaviraId, keepAnchor ? std::optional<std::string>("a") : std::nullopt);
    hooks[0].set_value();
    r.settle(connect);
    EXPECT_TRUE(r.logged("[ActiveZaviraController] connect for a" + kCancelled));
    EXPECT_TRUE(c.idle());
    EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 0);
  }
}

TEST_F(ActiveZaviraControllerTest, NoStoredTextFailsMarksTheEntryAndIsIdle100msLater) {
  auto saved = r.store.save(wireGuard("c"), "");
  settle_models(saved);
  // The entry stays in the store while its text is gone, so the connect fails at reading the
  // content, before the core is called.
  r.secrets->entries.erase(zaviraContentKey("c"));
  auto connect = c.connect(wireGuard("c"), &r.appState, false);
  r.settle(connect);
  EXPECT_FALSE(connect.failed());  // the caller is never thrown at
  // Points into the controller's own phase variant, so it is valid until the next phase change.
  // The clean-up below replaces the phase; read the fields before the clock moves.
  const auto* failed = std::get_if<PhaseFailed>(&c.phase());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->errorText, "no content stored for tunnel c");
  EXPECT_NE(failed->error, nullptr);
  EXPECT_EQ(c.activeZaviraId(), "c");
  EXPECT_TRUE(r.list.failures().contains("c"));
  EXPECT_TRUE(r.logged("[ActiveZaviraController] connect threw for c: no content stored for tunnel c (StateError)"));
  // 99 ms leaves the failure on show and the next 1 ms completes the 100 ms. The clean-up then
  // resumes as a coroutine, hence the wait for idle instead of a direct check.
  r.clock->advance(99ms);
  EXPECT_FALSE(c.idle());
  r.clock->advance(1ms);
  ASSERT_TRUE(runUntil([&] { return c.idle(); }));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 0);
}

TEST_F(ActiveZaviraControllerTest, AFailedCoreStartFailsButANewerConnectKeepsItsState) {
  // The failure comes from the core call itself, later than in the missing-text test, and must end
  // in the same failed phase.
  r.core.fail(id::ZaviraHandle_connect_via_clash_passthrough, bridge::WgError{bridge::WgError::ZaviraInit{"bad key"}});
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  ASSERT_TRUE(std::holds_alternative<PhaseFailed>(c.phase()));
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] connect threw for a: "));
  // A connect within the 100 ms is not torn down by the older clean-up.
  holdBeforeConnect();
  auto newer = c.connect(wireGuard("b"), &r.appState, false);
  // 200 ms is well past the 100 ms of the older clean-up. That clean-up was scheduled under the
  // generation of a; b has raised it, so the clean-up must leave the phase alone.
  r.clock->advance(200ms);
  runPending();
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_TRUE(std::holds_alternative<PhaseConnecting>(c.phase()));
  // Lets the held connect end, so that no coroutine is still waiting on the fixture's members when
  // they are destroyed.
  hooks[0].set_value();
  r.settle(newer);
}

TEST_F(ActiveZaviraControllerTest, AnUnansweredDisconnectIsCleanedUpAfter15s) {
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  ASSERT_NE(c.session(), nullptr);
  // Gives the clean-up something to clear; without a sample the check for an empty history at the
  // end would prove nothing.
  c.trafficHistory()->add(100, 10);
  // This hold is not released in the test, so the stop can end by the time limit alone.
  [[maybe_unused]] auto held = r.core.hold(id::ZaviraHandle_disconnect);
  auto stop = c.disconnect();
  runPending();
  EXPECT_TRUE(std::holds_alternative<PhaseDisconnecting>(c.phase()));
  // 14999 ms and then 1 ms make exactly the 15 s of disconnectConfirmLimit; the first part shows
  // that neither the phase nor the log changes early.
  r.clock->advance(14999ms);
  runPending();
  EXPECT_FALSE(stop.ready());
  EXPECT_TRUE(std::holds_alternative<PhaseDisconnecting>(c.phase()));
  EXPECT_FALSE(r.loggedStart("[ActiveZaviraController] the core did not confirm"));
  r.clock->advance(1ms);
  r.settle(stop);
  EXPECT_FALSE(stop.failed());
  EXPECT_TRUE(r.logged(
      "[ActiveZaviraController] the core did not confirm the disconnect within 15 s; the session is cleaned up "
      "without it"));
  EXPECT_TRUE(c.idle());
  EXPECT_EQ(c.session(), nullptr);
  EXPECT_TRUE(c.trafficHistory()->samples().empty());
  EXPECT_TRUE(c.connections()->connections().empty());
  EXPECT_FALSE(c.proxies()->snapshot().has_value());
}

// A connect while a disconnect waits for the core: the waiting disconnect
// leaves the clean-up to the connect, whose own stop of the same session
// cleans up before the new connection starts with fresh watch fields.
TEST_F(ActiveZaviraControllerTest, AConnectWhileADisconnectWaitsTakesOverTheCleanUp) {
  auto first = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(first);
  const auto oldSession = c.session();
  ASSERT_NE(oldSession, nullptr);
  auto held = r.core.hold(id::ZaviraHandle_disconnect);
  auto stop = c.disconnect();
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // A marker for the order of steps: resetWatch clears it, and a connect calls that after the old
  // session is gone. While it stays true, the new connect has not got past its stop.
  c.probes_.downloadCut = true;
  auto second = c.connect(wireGuard("b"), &r.appState, false);
  // The second waiting call is the connect's own stop of the same session; it does not rely on the
  // answer to the first.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  // Answers the older call. That disconnect resumes as overtaken and must complete without
  // removing the session, which the checks below confirm.
  ASSERT_TRUE(held.release());
  r.settle(stop);
  EXPECT_FALSE(stop.failed());
  EXPECT_EQ(c.session(), oldSession);  // not cleaned up by the overtaken stop
  EXPECT_TRUE(std::holds_alternative<PhaseDisconnecting>(c.phase()));
  EXPECT_TRUE(c.probes_.downloadCut);
  // Answers the connect's own stop, after which the old session is cleaned up, the watch fields
  // are reset and b starts.
  ASSERT_TRUE(held.release());
  r.settle(second);
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_NE(c.session(), nullptr);
  EXPECT_NE(c.session(), oldSession);
  EXPECT_FALSE(c.probes_.downloadCut);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 2);
}

// Exit: the corporate connections first, then the tunnel; the anchor stays.
TEST_F(ActiveZaviraControllerTest, ExitStopsCorporateThenTheTunnelAndKeepsTheAnchor) {
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  ASSERT_NE(c.session(), nullptr);
  // Taken after the connect, so that anchor writes made up to here do not count against the exit.
  const int anchorWrites = r.core.calls(id::set_last_active_zavira_id);
  bridge::Promise<void> corporate;
  auto exit = c.stopForExit([&] { return std::optional<bridge::Future<void>>(corporate.future()); });
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 0);  // corporate first
  corporate.set_value();
  r.settle(exit);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_TRUE(c.idle());
  EXPECT_TRUE(r.logged("[ActiveZaviraController] exit: switching the corporate connections off ended"));
  EXPECT_TRUE(r.logged("[ActiveZaviraController] exit: the tunnel's disconnect ended"));
  EXPECT_EQ(r.core.calls(id::set_last_active_zavira_id), anchorWrites);
  EXPECT_EQ(r.appState.lastActiveZaviraId, "a");
}

TEST_F(ActiveZaviraControllerTest, ExitWaitsAtMost5sForEachSilentStep) {
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  auto held = r.core.hold(id::ZaviraHandle_disconnect);
  bridge::Promise<void> corporate;  // never answered
  auto exit = c.stopForExit([&] { return std::optional<bridge::Future<void>>(corporate.future()); });
  // The two steps have separate limits: 4999 ms + 1 ms ends the corporate step, and a fresh 4999
  // ms + 1 ms ends the tunnel step. A silent exit thus takes 10 s, and the tunnel's disconnect is
  // given up before its own 15 s limit.
  r.clock->advance(4999ms);
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 0);
  r.clock->advance(1ms);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  r.clock->advance(4999ms);
  runPending();
  EXPECT_FALSE(exit.ready());
  r.clock->advance(1ms);
  r.settle(exit);
  EXPECT_FALSE(exit.failed());
  EXPECT_TRUE(
      r.logged("[ActiveZaviraController] exit: switching the corporate connections off did not end within 5 s; exiting "
               "without it"));
  EXPECT_TRUE(
      r.logged("[ActiveZaviraController] exit: the tunnel's disconnect did not end within 5 s; exiting without it"));
  EXPECT_EQ(r.appState.lastActiveZaviraId, "a");
}

TEST_F(ActiveZaviraControllerTest, ExitWithNothingRunningStopsNothing) {
  bool asked = false;
  auto exit = c.stopForExit([&] {
    asked = true;
    // An empty optional means there is no corporate step at all, unlike a future that is already
    // settled. With the tunnel idle too, no step runs and so nothing is logged.
    return std::optional<bridge::Future<void>>();  // no corporate connection on
  });
  r.settle(exit);
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 0);
  EXPECT_TRUE(r.log.empty());
}

TEST_F(ActiveZaviraControllerTest, SetPhaseNotifiesOnChangesOnlyAndConnectedClearsTheMark) {
  int notifications = 0;
  QObject::connect(&c, &ActiveZaviraController::changed, [&] { ++notifications; });
  c.setPhase(PhaseIdle{});
  EXPECT_EQ(notifications, 0);
  r.list.markFailed("a");
  c.setPhase(PhaseConnecting{wireGuard("a")});
  // setPhase takes its argument by value, so handing it the controller's own phase is a copy and
  // not an alias to the variant being replaced.
  c.setPhase(c.phase());  // the very same phase
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(r.list.failures().contains("a"));
  // The failure mark survives the connecting phase and goes when the tunnel is connected, so a
  // retry that fails again does not make the mark flicker.
  c.setPhase(PhaseConnected{wireGuard("a"), std::nullopt, std::nullopt});
  EXPECT_EQ(notifications, 2);
  EXPECT_FALSE(r.list.failures().contains("a"));
  // The kind and the entry are the same but handshakeMs goes from none to 42, which counts as a
  // change: the third notification.
  c.setPhase(std::get<PhaseConnected>(c.phase()).withHandshake(42));
  EXPECT_EQ(std::get<PhaseConnected>(c.phase()).handshakeMs, 42);
  EXPECT_EQ(notifications, 3);
  // A connected phase alone is not enough: runningSession also needs a stored session, and
  // setPhase does not make one.
  EXPECT_EQ(c.runningSession(), nullptr);  // no session in this test
}

TEST_F(ActiveZaviraControllerTest, ConnectedWritesTheAnchorDisconnectClearsItExitKeepsIt) {
  bridge::ZaviraEvent connected{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}};
  for (const bool exit : {true, false}) {
    SCOPED_TRACE(exit);
    // The first round keeps "b" as the anchor. Without this reset the wait in the second round
    // would be met by that old value before the new write.
    r.appState.lastActiveZaviraId.reset();
    // Queued before the connect, so the event is there when the controller subscribes and moves
    // the phase to connected.
    r.core.streamItem(id::ZaviraHandle_events, connected);
    auto connect = c.connect(wireGuard("b"), &r.appState, false);
    r.settle(connect);
    // The anchor is written on the connected event, which may be handled after the connect's
    // future has settled, so the test waits for it.
    ASSERT_TRUE(runUntil([&] { return r.appState.lastActiveZaviraId == "b"; }));
    ASSERT_NE(c.runningSession(), nullptr);
    auto stop = c.disconnect(/*keepAnchor=*/exit);
    r.settle(stop);
    EXPECT_TRUE(c.idle());
    EXPECT_EQ(r.appState.lastActiveZaviraId, exit ? std::optional<std::string>("b") : std::nullopt);
  }
}

// A core start that ends after its connect was replaced: stopped at once,
// never stored; the newer connect waits for it before starting its own.
TEST_F(ActiveZaviraControllerTest, AStaleCoreStartIsStoppedAndTheNewerConnectWaitsForIt) {
  auto held = r.core.hold(id::ZaviraHandle_connect_via_clash_passthrough);
  auto first = c.connect(wireGuard("a"), &r.appState, false);
  // Makes sure that a is already inside the core call; replaced any earlier, it would end before
  // the start and leave no session to stop.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto second = c.connect(wireGuard("b"), &r.appState, false);
  runPending();
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_EQ(held.waiting(), 1);  // b's start waits for a's to end
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 0);

  // The handle numbers tell the sessions apart: 7 is the stale start of a, 9 the start of b. The
  // later check for address 9 shows that the session of b was the one stored.
  ASSERT_TRUE(r.core.releaseHeld(id::ZaviraHandle_connect_via_clash_passthrough, control_testing::coreHandleReply(7)));
  r.settle(first);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);  // a's session, stopped at once
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] connect for a was cancelled or replaced while the core"));
  EXPECT_EQ(c.session(), nullptr);
  // The start of b reaches the core after that of a has ended, so one call is waiting again, this
  // time with b's text.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(r.lastStartedText(), "[Interface] b");

  ASSERT_TRUE(r.core.releaseHeld(id::ZaviraHandle_connect_via_clash_passthrough, control_testing::coreHandleReply(9)));
  r.settle(second);
  ASSERT_NE(c.session(), nullptr);
  EXPECT_EQ(c.session()->handle().address(), 9u);
  EXPECT_EQ(c.runningContent(), "[Interface] b");
  EXPECT_EQ(c.activeZaviraId(), "b");
}

TEST_F(ActiveZaviraControllerTest, ADisconnectDuringTheCoreStartStopsTheSessionItReturns) {
  auto held = r.core.hold(id::ZaviraHandle_connect_via_clash_passthrough);
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto stop = c.disconnect();
  runPending();
  EXPECT_TRUE(c.idle());
  // The phase is idle at once for the user, but the future stays open: the core may still return a
  // running session, and a caller that waits must not go on before it is stopped.
  EXPECT_FALSE(stop.ready());  // completes once the started session is stopped
  ASSERT_TRUE(r.core.releaseHeld(id::ZaviraHandle_connect_via_clash_passthrough, control_testing::coreHandleReply(7)));
  r.settle(stop);
  r.settle(connect);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  // The returned session was stopped without being adopted, so its event stream was not opened.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_events), 0);
  EXPECT_EQ(c.session(), nullptr);
  EXPECT_TRUE(c.idle());
}

TEST_F(ActiveZaviraControllerTest, AFailedStampAndListReloadAreLoggedAndTheTunnelKeepsRunning) {
  // Loads the list while the file is still readable; the damage below then hits the stamp and the
  // later reload, not this first load.
  auto reloaded = r.list.reload();
  settle_models(reloaded);
  {
    // The enclosing block closes the stream, which flushes the broken text to disk before the
    // connect reads the file.
    std::ofstream damaged(r.folder / "tunnels.json", std::ios::trunc);
    damaged << "{not json";
  }
  auto connect = c.connect(wireGuard("a"), &r.appState, false, false, false);
  r.settle(connect);
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] stamping the last use of a failed: "));
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] reloading the tunnel list failed: "));
  // No connected event was queued, so connecting is the expected phase of a started tunnel here;
  // the failed bookkeeping has not turned it into a failure.
  EXPECT_TRUE(std::holds_alternative<PhaseConnecting>(c.phase()));
  EXPECT_NE(c.session(), nullptr);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_events), 1);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 0);
  EXPECT_FALSE(r.list.failures().contains("a"));
}

TEST_F(ActiveZaviraControllerTest, TheStartStampsTheLastUseInUtc) {
  auto connect = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(connect);
  const auto* a = r.list.entryById("a");
  ASSERT_NE(a, nullptr);
  // The clock's time is cut to microseconds before comparing, since the stamp has that precision:
  // 1234567 ns past a second compares as 1234 us.
  EXPECT_EQ(tunnels::entryLastUsedAt(*a), std::chrono::time_point_cast<std::chrono::microseconds>(r.clock->now()));
}

TEST_F(ActiveZaviraControllerTest, ASecondConnectWhileRunningStopsTheRunningSessionFirst) {
  int requests = 0;
  c.connectRequestHook = [&](const std::string& tunnel, bool recovery) {
    ++requests;
    EXPECT_EQ(recovery, tunnel == "b");
  };
  auto first = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(first);
  auto second = c.connect(wireGuard("b"), &r.appState, false, /*isRecovery=*/true);
  r.settle(second);
  EXPECT_EQ(requests, 2);
  // One stop, that of a; the session of b is still running at the end.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 2);
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_NE(c.session(), nullptr);
}

TEST_F(ActiveZaviraControllerTest, AFailedStopOfTheRunningSessionIsLoggedAndTheNextConnectGoesOn) {
  auto first = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(first);
  // Set after a is up, so the failing call is the stop that the connect of b makes. A tunnel that
  // cannot be stopped must not block the next one.
  r.core.fail(id::ZaviraHandle_disconnect, bridge::WgError{bridge::WgError::ZaviraInit{"gone"}});
  auto second = c.connect(wireGuard("b"), &r.appState, false);
  r.settle(second);
  EXPECT_FALSE(second.failed());
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] stopping the running session before the connect of b failed: "));
  EXPECT_EQ(r.lastStartedText(), "[Interface] b");
  EXPECT_EQ(c.activeZaviraId(), "b");
  EXPECT_NE(c.session(), nullptr);
}

// Two connects that both wait for the stop of the running session: the older
// one ends as cancelled without touching the state; only the newest starts.
TEST_F(ActiveZaviraControllerTest, OfTwoConnectsWaitingForTheStopOnlyTheNewestGoesOn) {
  auto saved = r.list.save(wireGuard("c"), "[Interface] c");
  settle_models(saved);
  int attempts = 0;
  // Starts with every hook empty and sets just the one to be counted; the missing ones are
  // skipped.
  c.statisticsRecorder = StatisticsHooks{};
  c.statisticsRecorder->recordAttempt = [&](bool, const std::string&) {
    ++attempts;
    return shell::settledFuture();
  };
  auto running = c.connect(wireGuard("a"), &r.appState, false);
  r.settle(running);
  std::vector<std::string> connecting;
  // Connected after a has settled, so the list holds connecting phases from here on. An entry for
  // b would mean that the overtaken connect touched the state.
  QObject::connect(&c, &ActiveZaviraController::changed, [&] {
    if (std::holds_alternative<PhaseConnecting>(c.phase())) connecting.push_back(*c.activeZaviraId());
  });
  auto held = r.core.hold(id::ZaviraHandle_disconnect);
  auto older = c.connect(wireGuard("b"), &r.appState, false, false, false);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto newer = c.connect(wireGuard("c"), &r.appState, false, false, false);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  // Releases the stop that b waits for. It resumes with a newer generation in place and ends
  // before its attempt is counted.
  ASSERT_TRUE(held.release());
  r.settle(older);
  EXPECT_TRUE(r.logged("[ActiveZaviraController] connect for b" + kCancelled));
  ASSERT_TRUE(held.release());
  r.settle(newer);
  EXPECT_EQ(connecting, std::vector<std::string>{"c"});
  // The attempt is counted after the stop of the old session, so b, cancelled during that wait,
  // adds nothing.
  EXPECT_EQ(attempts, 2);  // a and c
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 2);
  EXPECT_EQ(r.lastStartedText(), "[Interface] c");
  EXPECT_EQ(c.activeZaviraId(), "c");
  EXPECT_NE(c.session(), nullptr);
}

TEST_F(ActiveZaviraControllerTest, StatisticsCountAttemptsFailuresAndAbandonedConnects) {
  std::vector<std::string> recorded;
  // The recorder's lambdas hold this helper by reference, so it has to live as long as connects
  // may still report.
  auto note = [&](std::string what) {
    recorded.push_back(std::move(what));
    return shell::settledFuture();
  };
  StatisticsHooks hooksOfStats;
  hooksOfStats.recordAttempt = [&](bool automatic, const std::string& t) {
    return note("attempt " + t + (automatic ? " auto" : ""));
  };
  hooksOfStats.recordFailure = [&](bool, const std::string& cls, const std::string& t) {
    return note("failure " + t + " " + cls);
  };
  hooksOfStats.recordAbandoned = [&](bool, const std::string& t) { return note("abandoned " + t); };
  c.statisticsRecorder = hooksOfStats;
  std::vector<std::string> diagnostics;
  c.diagnosticHook = [&](const std::string& reason, const std::string& kind, const std::string&,
                         const std::optional<std::string>& t) {
    diagnostics.push_back(reason + "/" + kind + "/" + *t);
  };

  holdBeforeConnect();
  auto abandoned = c.connect(wireGuard("a"), &r.appState, true);
  auto stop = c.disconnect();
  r.settle(stop);
  hooks[0].set_value();
  r.settle(abandoned);
  r.secrets->entries.erase(zaviraContentKey("b"));
  // Removes the held hook, so the connect of b needs no answer and runs straight on to its missing
  // text.
  c.beforeConnectHook = nullptr;
  auto failing = c.connect(wireGuard("b"), &r.appState, false);
  r.settle(failing);
  EXPECT_EQ(recorded,
            (std::vector<std::string>{"attempt a auto", "abandoned a", "attempt b", "failure b ConnectFailed"}));
  // The failure gives a diagnostic, the abandoned connect gives none: it was the user's stop and
  // not an error.
  EXPECT_EQ(diagnostics, (std::vector<std::string>{"connect/ConnectFailed/b"}));
  EXPECT_FALSE(c.statsSessionOpen());
}

TEST_F(ActiveZaviraControllerTest, LeavingAnAutomaticEntryIsSingleFlightAndIgnoresPlainEntries) {
  c.setPhase(PhaseConnected{wireGuard("a"), std::nullopt, std::nullopt});
  auto plain = c.leaveAutomaticEntry();
  EXPECT_TRUE(plain.ready());
  EXPECT_EQ(c.activeZaviraId(), "a");

  auto autoEntry = std::get<WireGuardZaviraEntry>(wireGuard("auto-s1"));
  // This key together with the subscription id below makes the entry count as an automatic one;
  // the plain entry above has neither set here.
  autoEntry.subscriptionItemKey = "vexo-auto";
  autoEntry.subscriptionId = "s1";
  // Leaving during a disconnect waits for the phase to end. Both calls share that one run, so the
  // single change to idle completes them together.
  c.setPhase(PhaseDisconnecting{autoEntry});
  auto first = c.leaveAutomaticEntry();
  auto again = c.leaveAutomaticEntry();
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(again.ready());
  c.setPhase(PhaseIdle{});
  EXPECT_TRUE(first.ready());
  EXPECT_TRUE(again.ready());
  // Connected with no plain server to stand in: the tunnel stops.
  c.setPhase(PhaseConnected{autoEntry, std::nullopt, std::nullopt});
  auto leave = c.leaveAutomaticEntry();
  r.settle(leave);
  EXPECT_TRUE(c.idle());

  // With the subscription's servers saved: the last good member stands in,
  // connected as it is (not turned back into an automatic entry).
  for (const char* name : {"m1", "m2"}) {
    auto member = std::get<WireGuardZaviraEntry>(wireGuard(name));
    member.subscriptionId = "s1";
    auto saved = r.list.save(member, std::string("[Interface] ") + name);
    settle_models(saved);
  }
  c.autoMemberHintHook = [](const std::string& autoId) {
    EXPECT_EQ(autoId, "auto-s1");
    // No running member is known, so the choice falls to the last good one, m2. Naming the second
    // saved server shows that the hint decides and not the order of the list.
    return ActiveZaviraController::AutoMemberHint{std::nullopt, "m2"};
  };
  c.setPhase(PhaseConnected{autoEntry, std::nullopt, std::nullopt});
  auto switched = c.leaveAutomaticEntry();
  r.settle(switched);
  EXPECT_EQ(c.activeZaviraId(), "m2");
  EXPECT_EQ(r.lastStartedText(), "[Interface] m2");
  EXPECT_FALSE(c.automatic());
}

}  // namespace
}  // namespace vexo::app::tunnels
