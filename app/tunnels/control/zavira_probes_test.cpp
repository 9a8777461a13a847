/*
 * Pins down when a connected tunnel is probed, how the answers become a health verdict, and what
 * follows from it. The first tests set ProbeState's fields directly and pass in their own times,
 * so they check the schedule without a core or a running clock. The later ones drive the
 * controller on a fake core: a delay call is held until the test answers or fails it, and time
 * moves only when the test advances the rig's clock. Control runs from a probe to its answer, then
 * where needed to the reach verdict or the download check, and ends in the hooks, the log and
 * ProbeState. After each answer or step of the clock the pending work has to run before the
 * outcome can be read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/tunnels/control/zavira_probes.hpp"

#include <QTemporaryDir>

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono_literals;
using TimePoint = ProbeState::TimePoint;

// A fixed instant, so results don't depend on the real time. The ProbeState tests use only offsets
// from it, in both directions: DownloadCheckDue also subtracts up to 300 s.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1767225600));

namespace id = bridge::id;
using control_testing::ControllerRig;
using store_testing::wireGuard;
using testing::runPending;
using testing::runUntil;

// As a delay it would be about 4.3 billion ms, so the controller must sort it out before using the
// number. The tests below expect "nothing measured" for it, which is neither an answer nor a
// failure.
const std::uint32_t kNoDelay = 0xFFFFFFFFu;  // the engine's -1 on the u32 wire

// The text travels in the error's Clash alternative, as a failed core call. What the controller
// concludes then depends on the wording alone.
bridge::WgError probeFailure(const std::string& text) { return bridge::WgError{bridge::WgError::Clash{text}}; }

// The markers are looked for anywhere in the text, so words before or after them don't matter.
// Text without a marker, the empty one included, gives unknown rather than an error.
TEST(ZaviraTroubleTest, ProbeErrorsNameTheirTrouble) {
  const struct {
    std::string text;
    ZaviraTrouble kind;
  } cases[] = {
      {"handshake: wg-key-in-use-elsewhere (peer answered for another)", ZaviraTrouble::keyInUseElsewhere},
      {"wg-peer-drops-traffic", ZaviraTrouble::peerDropsTraffic},
      // The key marker wins when both appear.
      {"wg-peer-drops-traffic then wg-key-in-use-elsewhere", ZaviraTrouble::keyInUseElsewhere},
      {"clash delay (504): timeout", ZaviraTrouble::unknown},
      {"", ZaviraTrouble::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyProbeError(c.text), c.kind) << c.text;
  EXPECT_STREQ(zaviraTroubleName(ZaviraTrouble::noInternet), "noInternet");
  EXPECT_STREQ(zaviraTroubleName(ZaviraTrouble::keyInUseElsewhere), "keyInUseElsewhere");
  EXPECT_STREQ(zaviraTroubleName(ZaviraTrouble::peerDropsTraffic), "peerDropsTraffic");
}

// The texts of the engine's TLS layers when the server was reached and the
// handshake failed, against failures that say nothing about the server.
TEST(ZaviraTroubleTest, AFailedHandshakeWithTheServerIsKnownByItsText) {
  // The false rows limit the match: a bare timeout or an unreachable network says nothing about
  // the server, and the word "handshake" alone is not enough, as the WireGuard row shows. The true
  // rows mix upper and lower case.
  const struct {
    const char* text;
    bool handshake;
  } cases[] = {
      {"clash delay (400): get delay for PROXY failed with error: the server rejected ECH and sent no retry "
       "configurations",
       true},
      {"get delay for PROXY failed with error: certificate verify failed: self-signed certificate", true},
      {"get delay for PROXY failed with error: tls handshake eof: the server closed the connection", true},
      {"get delay for PROXY failed with error: sslv3 alert handshake failure", true},
      {"TLS handshake timed out", true},
      {"reality: the server's temporary certificate did not verify", true},
      {"clash delay (504): timeout", false},
      {"connect to 203.0.113.5:443: Network is unreachable", false},
      {"no handshake from the WireGuard server", false},
      {"download check: technical mechanism", false},  // "ech" only inside words
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serverHandshakeFailed(c.text), c.handshake) << c.text;
}

// When a stats tick at `tickAt` (seconds after the reference) starts a pass.
TEST(ProbeStateTest, PassScheduleAfterTicks) {
  // Each period is tested on both sides of its limit: one second short gives nothing, the exact
  // second gives a pass. Tries differ by state: 3 when healthy or throttled, 1 for the other
  // troubles listed here. A state without its reference time never becomes due, however late the
  // tick.
  const struct {
    const char* name;
    std::optional<bool> healthy;
    std::optional<ZaviraTrouble> trouble;
    bool hasRef;
    std::chrono::seconds tickAt;
    std::optional<int> tries;
  } cases[] = {
      {"no verdict yet", std::nullopt, std::nullopt, true, 1000s, std::nullopt},
      {"healthy, 119 s", true, std::nullopt, true, 119s, std::nullopt},
      {"healthy, 120 s", true, std::nullopt, true, 120s, 3},
      {"healthy without reference", true, std::nullopt, false, 1000s, std::nullopt},
      {"trouble, 29 s", false, ZaviraTrouble::unknown, true, 29s, std::nullopt},
      {"trouble, 30 s", false, ZaviraTrouble::unknown, true, 30s, 1},
      {"no internet, 30 s", false, ZaviraTrouble::noInternet, true, 30s, 1},
      {"throttled, 299 s", false, ZaviraTrouble::throttled, true, 299s, std::nullopt},
      {"throttled, 300 s", false, ZaviraTrouble::throttled, true, 300s, 3},
      {"trouble without reference", false, ZaviraTrouble::unknown, false, 1000s, std::nullopt},
  };
  for (const auto& c : cases) {
    ProbeState s;
    s.healthy = c.healthy;
    s.trouble = c.trouble;
    if (c.hasRef) {
      // Comparing an empty optional with false gives false, so the row without a verdict takes the
      // else branch and gets a healthy reference. It thereby shows that the missing verdict alone
      // holds the pass back, even after 1000 s.
      if (c.healthy == false) s.troubleCheckRef = kT0;
      else s.healthyCheckRef = kT0;
    }
    EXPECT_EQ(s.takeDuePass(kT0 + c.tickAt), c.tries) << c.name;
    // Tests whether a pass is expected, not how many tries it has.
    if (c.tries) {
      // The pass moves its reference: the next tick right after waits again.
      const auto& ref = c.healthy == true ? s.healthyCheckRef : s.troubleCheckRef;
      // For the healthy row at 120 s the reference becomes kT0 + 120 s. The tick at 121 s then
      // sees one second gone, not 121, and stays quiet.
      EXPECT_EQ(ref, kT0 + c.tickAt) << c.name;
      EXPECT_EQ(s.takeDuePass(kT0 + c.tickAt + 1s), std::nullopt) << c.name;
    }
  }
}

// Ticks come more often than the throttled period, so a tick that starts nothing must leave the
// reference alone. If each tick moved it, the gap would stay at 60 s and never reach 300 s.
TEST(ProbeStateTest, ThrottledTicksSixtySecondsApartRunOnePassAtThreeHundred) {
  ProbeState s;
  s.healthy = false;
  s.trouble = ZaviraTrouble::throttled;
  s.troubleCheckRef = kT0;
  std::vector<std::chrono::seconds> passes;
  // Ten ticks, at 60 s to 600 s. The fifth is 300 s after kT0 and runs a pass, which moves the
  // reference to 300 s; the ticks at 360 s to 540 s are then 60 to 240 s old, and the tenth
  // reaches 300 s again.
  for (auto t = 60s; t <= 600s; t += 60s)
    if (const auto tries = s.takeDuePass(kT0 + t)) {
      EXPECT_EQ(*tries, 3);
      passes.push_back(t);
    }
  EXPECT_EQ(passes, (std::vector<std::chrono::seconds>{300s, 600s}));
}

// A reference may lie ahead of the current time. The time since it is then negative and simply not
// due, so the usual period can be stretched without a second timer or a special case.
TEST(ProbeStateTest, PausedCutPushesTheReferenceIntoTheFuture) {
  ProbeState s;
  s.healthy = false;
  s.trouble = ZaviraTrouble::throttled;
  // The throttled period of 300 s counts from here: 240 + 300 = 540 s, so a tick at 539 s is still
  // one second early.
  s.troubleCheckRef = kT0 + 240s;
  EXPECT_EQ(s.takeDuePass(kT0 + 539s), std::nullopt);
  EXPECT_EQ(s.takeDuePass(kT0 + 540s), 3);

  // Healthy with a paused cut: the reference is now + 60 s, so the next
  // pass waits until 180 s from now.
  ProbeState h;
  h.healthy = true;
  h.healthyCheckRef = kT0 + 60s;
  EXPECT_EQ(h.takeDuePass(kT0 + 179s), std::nullopt);
  EXPECT_EQ(h.takeDuePass(kT0 + 180s), 3);
}

TEST(ProbeStateTest, LeavingNoInternetReportsTheOfflineSeconds) {
  ProbeState s;
  // Going offline stores the start and reports nothing; a duration exists only once the state is
  // left.
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::noInternet, kT0), std::nullopt);
  EXPECT_EQ(s.offlineSince, kT0);
  // Staying offline keeps the start.
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::noInternet, kT0 + 10s), std::nullopt);
  EXPECT_EQ(s.offlineSince, kT0);
  // Counted from the first report at kT0, not from the repeat at 10 s, which would give 85. The
  // half second of 95.5 s is cut off, not rounded up.
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::unknown, kT0 + 95500ms), 95);
  // The start must go together with the trouble, or the next change of trouble would report an
  // offline time again.
  EXPECT_EQ(s.offlineSince, std::nullopt);
  EXPECT_EQ(s.trouble, ZaviraTrouble::unknown);
  // Not offline before: nothing to report.
  EXPECT_EQ(s.setTrouble(std::nullopt, kT0 + 100s), std::nullopt);
}

TEST(ProbeStateTest, DownloadCheckDue) {
  // The reasons for a check are alternatives, and one is enough. The last row shows it: the change
  // alone would wait, with only 10 s since the last change check, but 30 minutes of running time
  // make the check due anyway.
  const struct {
    const char* name;
    bool downloadCut, cutWhilePaused;
    std::optional<std::chrono::minutes> tickedAtLast;
    std::chrono::minutes ticked;
    bool networkChanged;
    std::optional<std::chrono::seconds> lastChangeCheckAgo;
    bool due;
  } cases[] = {
      {"first check", false, false, std::nullopt, 0min, false, std::nullopt, true},
      {"cut seen", true, false, 0min, 0min, false, std::nullopt, true},
      {"cut paused", false, true, 0min, 0min, false, std::nullopt, true},
      {"29 min ticked", false, false, 0min, 29min, false, std::nullopt, false},
      {"30 min ticked", false, false, 5min, 35min, false, std::nullopt, true},
      {"network change, never checked after one", false, false, 0min, 1min, true, std::nullopt, true},
      {"network change, 299 s after the last", false, false, 0min, 1min, true, 299s, false},
      {"network change, 300 s after the last", false, false, 0min, 1min, true, 300s, true},
      {"network change too soon, 30 min ticked", false, false, 0min, 30min, true, 10s, true},
  };
  for (const auto& c : cases) {
    ProbeState s;
    s.downloadCut = c.downloadCut;
    s.cutWhilePaused = c.cutWhilePaused;
    // Left empty for the first row, which means that no check has been made on this connect. That
    // is different from a check at zero running time, and it makes a check due at once.
    if (c.tickedAtLast) s.runningTimeAtCheck = *c.tickedAtLast;
    s.runningTime = c.ticked;
    s.networkChanged = c.networkChanged;
    // Placed before kT0 by the row's seconds, so asking at kT0 sees exactly that age. 299 s is too
    // fresh for another check after a change, 300 s is enough.
    if (c.lastChangeCheckAgo) s.changeCheckAt = kT0 - *c.lastChangeCheckAgo;
    EXPECT_EQ(s.downloadCheckDue(kT0), c.due) << c.name;
  }
}

// The fields are first moved away from their start values, so a field the reset forgets shows up
// as a failed comparison.
TEST(ProbeStateTest, ConnectResetKeepsNetworkKindAndRunningMark) {
  ProbeState s;
  s.healthy = true;
  s.trouble = ZaviraTrouble::throttled;
  s.troubleCheckRef = kT0;
  s.healthyCheckRef = kT0;
  s.probeRunning = true;
  s.networkKind = "mobile";
  s.downloadCut = s.cutWhilePaused = s.networkChanged = true;
  s.runningTime = 5min;
  s.lastStatsAt = s.changeCheckAt = kT0;
  s.runningTimeAtCheck = 1min;
  s.resetForConnect();
  EXPECT_EQ(s.healthy, std::nullopt);
  EXPECT_EQ(s.trouble, std::nullopt);
  EXPECT_EQ(s.troubleCheckRef, std::nullopt);
  EXPECT_EQ(s.healthyCheckRef, std::nullopt);
  EXPECT_FALSE(s.downloadCut || s.cutWhilePaused || s.networkChanged);
  EXPECT_EQ(s.runningTime, ProbeState::Duration{0});
  EXPECT_EQ(s.lastStatsAt, std::nullopt);
  EXPECT_EQ(s.runningTimeAtCheck, std::nullopt);
  EXPECT_EQ(s.changeCheckAt, std::nullopt);
  // The running mark belongs to whoever runs the pass, and the network kind describes the
  // machine's network rather than the tunnel. Neither may be lost when a new connect clears the
  // rest.
  EXPECT_TRUE(s.probeRunning);
  EXPECT_EQ(s.networkKind, "mobile");
}

// A check's result on the watch fields, from a state with a cut, a paused
// cut and a network change behind it (or none of them).
TEST(ProbeStateTest, ACheckResultMovesTheWatchFields) {
  using K = bridge::DownloadCheckKind;
  // The two marks move separately. A paused cut sets only cutWhilePaused and leaves downloadCut as
  // it was, true or false; unmeasured also keeps downloadCut but clears the paused mark. Passed
  // and off clear both.
  const struct {
    K result;
    bool cutBefore;
    bool downloadCut, cutWhilePaused;
  } cases[] = {
      {K::passed, true, false, false},      {K::off, true, false, false},           {K::unmeasured, true, true, false},
      {K::unmeasured, false, false, false}, {K::cut, false, true, false},           {K::cutSilent, false, true, false},
      {K::cutPaused, false, false, true},   {K::cutPausedSilent, true, true, true},
  };
  for (const auto& c : cases) {
    for (const bool changed : {false, true}) {
      ProbeState s;
      s.downloadCut = c.cutBefore;
      // Set beforehand in each case, so a false afterwards proves that the result cleared it.
      s.cutWhilePaused = true;
      s.networkChanged = changed;
      s.runningTime = 40min;
      s.runningTimeAtCheck = 5min;
      s.noteCheckResult(c.result, kT0);
      const auto name = ::testing::PrintToString(static_cast<int>(c.result)) + (changed ? " after a change" : "");
      EXPECT_EQ(s.downloadCut, c.downloadCut) << name;
      EXPECT_EQ(s.cutWhilePaused, c.cutWhilePaused) << name;
      EXPECT_EQ(s.runningTimeAtCheck, ProbeState::Duration(40min)) << name;
      EXPECT_FALSE(s.networkChanged) << name;
      // The time is stamped only if a network change was waiting when the result came. An ordinary
      // check must not start the 300 s gap, or it would delay the check after a later, real
      // change.
      EXPECT_EQ(s.changeCheckAt, changed ? std::optional<TimePoint>(kT0) : std::nullopt) << name;
    }
  }
}

// Checks follow each other after 30 minutes of running time, not of wall
// time; a further network change within 300 s of the change check waits.
TEST(ProbeStateTest, ChecksFollowRunningTimeAndSpaceNetworkChanges) {
  ProbeState s;
  // Notes a check at zero running time, so the first-check reason is gone and only running time
  // can make the next one due.
  s.noteCheckResult(bridge::DownloadCheckKind::passed, kT0);
  s.runningTime = 29min;
  // Ten hours have passed on the clock but only 29 minutes of connected time, so nothing is due.
  // Two lines on, the clock is back at kT0 and 30 minutes of running time suffice.
  EXPECT_FALSE(s.downloadCheckDue(kT0 + 10h));
  s.runningTime = 30min;
  EXPECT_TRUE(s.downloadCheckDue(kT0));

  s.networkChanged = true;
  // This result does three things the next lines rely on: it clears the change mark, stamps kT0 as
  // the change check's time, and moves the running-time mark to 30 minutes. Only the second change
  // is then left as a reason for a check.
  s.noteCheckResult(bridge::DownloadCheckKind::passed, kT0);  // the change's check
  s.networkChanged = true;                                    // another change soon after
  EXPECT_FALSE(s.downloadCheckDue(kT0 + 299s));
  EXPECT_TRUE(s.downloadCheckDue(kT0 + 300s));
}

// The controller with tunnel "a" started on the fake core and connected;
// the delay probes are held for the test to answer one by one.
class ProbeControllerTest : public ::testing::Test {
 protected:
  // The hooks are put in place before connecting and write into the fixture's vectors. The test
  // sets the connected phase itself, and the log is cleared last, so that log checks see only
  // lines written after the setup.
  void SetUp() override {
    StatisticsHooks stats;
    stats.recordHandshake = [this](std::optional<std::int64_t> ms, const std::string& tunnel) {
      handshakes.emplace_back(ms, tunnel);
      return shell::settledFuture();
    };
    stats.recordFailure = [this](bool, const std::string& errorClass, const std::string&) {
      failures.push_back(errorClass);
      return shell::settledFuture();
    };
    c.statisticsRecorder = stats;
    c.troubleHook = [this](const ZaviraEntry& entry, ZaviraTrouble kind) {
      troubles.emplace_back(entryId(entry), kind);
    };
    c.offlineHook = [this](std::int64_t seconds) { offline.push_back(seconds); };
    // The first three texts are joined with bars, so a test can compare the start of one string.
    // The fourth argument is not recorded.
    c.diagnosticHook = [this](const std::string& reason, const std::string& kind, const std::string& detail,
                              const std::optional<std::string>&) {
      diagnostics.push_back(reason + "|" + kind + "|" + detail);
    };
    auto connecting = c.connect(wireGuard("a"), &r.appState, false);
    r.settle(connecting);
    ASSERT_NE(c.session(), nullptr);
    c.setPhase(PhaseConnected{wireGuard("a"), std::nullopt, std::nullopt});
    r.log.clear();
  }

  // A running total since the rig was made, not since the last look. Tests therefore compare with
  // an earlier count or expect the sum of the tries so far.
  int delayCalls() const { return r.core.calls(id::ZaviraHandle_test_proxy_delay); }
  // Moves the clock and runs what falls due.
  void advance(std::chrono::milliseconds by) {
    r.clock->advance(by);
    runPending();
  }
  // Needs a delay call to be waiting. A failed assertion here leaves only this helper, and the
  // test body goes on, so later failures in the same test may just be its consequence.
  void answerDelay(std::uint32_t ms) {
    ASSERT_TRUE(delays.releaseWith(ms));
    runPending();
  }
  void failDelay(const std::string& text) {
    ASSERT_TRUE(delays.releaseWithError(probeFailure(text)));
    runPending();
  }
  // First whether the probe was answered, then what is known of the network itself. The second is
  // empty when the reach verdict was not asked for or failed.
  std::tuple<bool, std::optional<bool>> lastReachCheck() const {
    return r.core.lastArgs<bool, std::optional<bool>>(id::note_reach_check);
  }
  std::shared_ptr<ZaviraSession> session() const { return c.session(); }

  // The order of these members matters, because they are initialised from top to bottom: the rig
  // needs the directory's path, and both the controller reference and the hold need the rig. On
  // the way out the directory is removed after the rig is gone.
  QTemporaryDir dir;
  ControllerRig r{std::filesystem::path(dir.path().toStdString())};
  ActiveZaviraController& c = r.controller;
  // Taken while the fixture is built, before SetUp connects, so no delay call gets through
  // unanswered.
  testing::FakeCoreApi::Hold delays = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> handshakes;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, ZaviraTrouble>> troubles;
  std::vector<std::int64_t> offline;
  std::vector<std::string> diagnostics;
};

TEST_F(ProbeControllerTest, PostConnectProbeTriesFourTimesAfterTwoFourAndEightSeconds) {
  auto probe = c.postConnectProbe();
  runPending();
  EXPECT_EQ(delayCalls(), 1);
  // Carries both the marker that names the trouble and a host name, so one text serves to check
  // the classification and the log lines.
  const std::string keyInUse = "handshake refused: wg-key-in-use-elsewhere at https://peer.example/x?t=1";
  failDelay(keyInUse);
  // Each wait starts at the failure before it, which puts the tries at 0, 2, 6 and 14 s. Stopping
  // 1 ms short proves that no try comes early, and the last millisecond that it comes on time.
  for (const auto wait : {2s, 4s, 8s}) {
    const int before = delayCalls();
    advance(wait - 1ms);
    EXPECT_EQ(delayCalls(), before) << wait.count();
    advance(1ms);
    EXPECT_EQ(delayCalls(), before + 1) << wait.count();
    failDelay(keyInUse);
  }
  ASSERT_TRUE(runUntil([&] { return probe.ready(); }));
  runPending();
  // The error text already names the trouble, so the network's verdict would add nothing and is
  // not asked for.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_reach_verdict), 0);
  EXPECT_EQ(c.healthy(), false);
  EXPECT_EQ(c.trouble(), ZaviraTrouble::keyInUseElsewhere);
  EXPECT_EQ(troubles, (std::vector<std::pair<std::string, ZaviraTrouble>>{{"a", ZaviraTrouble::keyInUseElsewhere}}));
  EXPECT_EQ(failures, std::vector<std::string>{"NoTraffic"});
  ASSERT_EQ(diagnostics.size(), 1u);
  // rfind with position 0 matches only at the very start, so this is a prefix check; the rest of
  // the detail is left open.
  EXPECT_EQ(diagnostics[0].rfind("runtime|NoTraffic|no traffic: keyInUseElsewhere ", 0), 0u) << diagnostics[0];
  EXPECT_TRUE(r.loggedStart("[ActiveZaviraController] reachability probe failed: "));
  // The error text is logged, but its host name must not appear in any line.
  for (const auto& line : r.log) EXPECT_EQ(line.find("peer.example"), std::string::npos) << line;
  EXPECT_EQ(lastReachCheck(), std::make_tuple(false, std::optional<bool>()));
}

TEST_F(ProbeControllerTest, PostConnectProbeAnswersDecideHealth) {
  // An answer at the second try: healthy, the delay is the handshake time.
  auto probe = c.postConnectProbe();
  runPending();
  failDelay("timeout");
  advance(2s);
  answerDelay(87);
  ASSERT_TRUE(runUntil([&] { return probe.ready(); }));
  runPending();
  EXPECT_EQ(c.healthy(), true);
  EXPECT_EQ(c.trouble(), std::nullopt);
  EXPECT_EQ(handshakes, (std::vector<std::pair<std::optional<std::int64_t>, std::string>>{{87, "a"}}));
  EXPECT_EQ(r.core.calls(id::note_reach_check), 1);
  EXPECT_EQ(lastReachCheck(), std::make_tuple(true, std::optional<bool>()));
  // The answer came at the second try, so the waits of 4 s and 8 s must not be left on the clock,
  // where they would start further tries.
  EXPECT_EQ(r.clock->pendingCount(), 0u);
}

TEST_F(ProbeControllerTest, PostConnectProbeWithoutMeasurementLeavesNoVerdictAndNoPasses) {
  auto probe = c.postConnectProbe();
  runPending();
  // The call succeeded, so it is not tried again, but it carries no delay. The handshake is still
  // recorded, with an empty time, and health stays undecided.
  answerDelay(kNoDelay);
  ASSERT_TRUE(runUntil([&] { return probe.ready(); }));
  EXPECT_EQ(c.healthy(), std::nullopt);
  EXPECT_EQ(handshakes, (std::vector<std::pair<std::optional<std::int64_t>, std::string>>{{std::nullopt, "a"}}));
  // Twenty minutes of ticks go well past the 30, 120 and 300 s periods. Still no pass starts,
  // because without a verdict there is no state to recheck.
  for (int tick = 0; tick < 20; ++tick) {
    advance(60s);
    c.scheduleProbe();
    runPending();
  }
  EXPECT_EQ(delayCalls(), 1);
}

// A pass that fails all its tries: the reach verdict names the kind.
TEST_F(ProbeControllerTest, FailedPassTakesTheVerdictsKind) {
  const struct {
    const char* name;
    std::optional<bridge::ReachVerdictKind> verdict;  // none: the verdict fails
    ZaviraTrouble kind;
    std::optional<bool> networkOk;
  } cases[] = {
      {"servers", bridge::ReachVerdictKind::servers, ZaviraTrouble::unknown, true},
      {"whitelist", bridge::ReachVerdictKind::whitelist, ZaviraTrouble::whitelist, true},
      {"no internet", bridge::ReachVerdictKind::noInternet, ZaviraTrouble::noInternet, false},
      {"verdict failed", std::nullopt, ZaviraTrouble::unknown, std::nullopt},
  };
  for (const auto& k : cases) {
    // Put back to healthy for each row. A failure in the trouble already held changes nothing, so
    // without this a row could pass or fail because of the one before it.
    c.probes_.healthy = true;
    c.probes_.trouble.reset();
    troubles.clear();
    r.log.clear();
    if (k.verdict) {
      r.core.answer(id::ZaviraHandle_reach_verdict, *k.verdict);
    } else {
      r.core.fail(id::ZaviraHandle_reach_verdict, probeFailure("verdict down"));
    }
    // One try, so a single failure ends the pass without any wait on the clock.
    auto pass = c.probePass(session(), 1);
    runPending();
    // Has neither a WireGuard marker nor a handshake failure in it, so the pass must ask the reach
    // verdict to find the kind.
    failDelay("clash delay (504): timeout");
    ASSERT_TRUE(runUntil([&] { return pass.ready(); })) << k.name;
    runPending();
    EXPECT_EQ(c.healthy(), false) << k.name;
    EXPECT_EQ(c.trouble(), k.kind) << k.name;
    // The servers and whitelist verdicts both count as a working network, and noInternet as a
    // broken one. A failed verdict leaves it unknown instead of guessing.
    EXPECT_EQ(lastReachCheck(), std::make_tuple(false, k.networkOk)) << k.name;
    EXPECT_TRUE(r.logged(std::string("[ActiveZaviraController] the tunnel stopped answering (") +
                         zaviraTroubleName(k.kind) + ")"))
        << k.name;
    // No internet is no server trouble: the recovery is not told.
    EXPECT_EQ(troubles.size(), k.kind == ZaviraTrouble::noInternet ? 0u : 1u) << k.name;
    if (!k.verdict) {
      EXPECT_TRUE(r.logged("[ActiveZaviraController] network verdict failed: WgErrorException")) << k.name;
    }
  }
}

// A handshake failure with the server is the server's trouble even on a
// network whose reach check finds no internet: the check is not asked and
// the recovery is told, for the first probe and for a later pass alike.
TEST_F(ProbeControllerTest, AFailedHandshakeWithTheServerIsNeverNoInternet) {
  const std::string rejected =
      "clash delay (400): get delay for PROXY failed with error: the server rejected ECH and sent no retry "
      "configurations";
  // Set up to catch a wrong turn: if the controller did ask, the trouble would come out as
  // noInternet and the recovery would not be told.
  r.core.answer(id::ZaviraHandle_reach_verdict, bridge::ReachVerdictKind::noInternet);
  auto probe = c.postConnectProbe();
  runPending();
  // Each round fails the waiting try and then passes the wait that starts the next one. Three
  // rounds leave the fourth try open, and the failure after the loop ends the probe.
  for (const auto wait : {2s, 4s, 8s}) {
    failDelay(rejected);
    advance(wait);
  }
  failDelay(rejected);
  ASSERT_TRUE(runUntil([&] { return probe.ready(); }));
  runPending();
  EXPECT_EQ(c.trouble(), ZaviraTrouble::unknown);
  EXPECT_EQ(troubles, (std::vector<std::pair<std::string, ZaviraTrouble>>{{"a", ZaviraTrouble::unknown}}));
  EXPECT_EQ(lastReachCheck(), std::make_tuple(false, std::optional<bool>()));

  c.probes_.healthy = true;
  c.probes_.trouble.reset();
  troubles.clear();
  auto pass = c.probePass(session(), 1);
  runPending();
  failDelay("get delay for PROXY failed with error: certificate verify failed: self-signed certificate");
  ASSERT_TRUE(runUntil([&] { return pass.ready(); }));
  runPending();
  EXPECT_EQ(c.trouble(), ZaviraTrouble::unknown);
  EXPECT_EQ(troubles.size(), 1u);
  // Counts since the fixture was built, so this covers the first probe and the later pass
  // together.
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_reach_verdict), 0);
}

TEST_F(ProbeControllerTest, AFailedPassInTheSameTroubleChangesNothing) {
  c.probes_.healthy = false;
  c.probes_.trouble = ZaviraTrouble::unknown;
  // A failed verdict yields unknown, the trouble already held. The pass thus ends where it began,
  // and neither the changed signal, the log nor the recovery may hear of it.
  r.core.fail(id::ZaviraHandle_reach_verdict, probeFailure("verdict down"));
  int notified = 0;
  QObject::connect(&c, &ActiveZaviraController::changed, [&] { ++notified; });
  auto pass = c.probePass(session(), 1);
  runPending();
  failDelay("timeout");
  ASSERT_TRUE(runUntil([&] { return pass.ready(); }));
  runPending();
  EXPECT_EQ(c.trouble(), ZaviraTrouble::unknown);
  EXPECT_TRUE(troubles.empty());
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(r.loggedStart("[ActiveZaviraController] the tunnel stopped answering"));
}

TEST_F(ProbeControllerTest, ThrottledTunnelRunsAThreeTryPassEveryThreeHundredSeconds) {
  c.probes_.healthy = false;
  c.probes_.trouble = ZaviraTrouble::throttled;
  // Makes a download check due as soon as a try answers. A throttled tunnel does answer, so the
  // answer alone cannot prove that traffic flows again.
  c.probes_.downloadCut = true;
  c.probes_.troubleCheckRef = r.clock->now();
  // These ticks fall at 60 to 240 s, short of the throttled period; the one after the loop is at
  // 300 s and starts the pass.
  for (int tick = 1; tick <= 4; ++tick) {
    advance(60s);
    c.scheduleProbe();
    runPending();
  }
  EXPECT_EQ(delayCalls(), 0);
  advance(60s);
  c.scheduleProbe();
  runPending();
  EXPECT_EQ(delayCalls(), 1);
  failDelay("timeout");
  advance(2s);
  EXPECT_EQ(delayCalls(), 2);
  failDelay("timeout");
  advance(4s);
  EXPECT_EQ(delayCalls(), 3);
  // A tick during the pass starts no second one.
  c.scheduleProbe();
  EXPECT_TRUE(c.probes_.probeRunning);
  // Has to be in place before the delay is answered, because the answer leads straight on to the
  // download check.
  r.core.answer(id::ZaviraHandle_download_check, bridge::DownloadCheckKind::passed);
  answerDelay(40);
  // The mark is cleared only when the whole pass is over, download check included, so health is
  // final once it is down.
  ASSERT_TRUE(runUntil([&] { return !c.probes_.probeRunning; }));
  runPending();
  // Answered and the download passed: healthy again.
  EXPECT_EQ(c.healthy(), true);
  EXPECT_EQ(c.trouble(), std::nullopt);
  EXPECT_FALSE(c.probes_.downloadCut);
}

TEST_F(ProbeControllerTest, DownloadCheckResultsOfAnAnsweringPass) {
  using K = bridge::DownloadCheckKind;
  // Only cut and cutSilent turn an answering tunnel into a throttled one. Both paused kinds are
  // reported as not passed yet leave it healthy, and off and unmeasured do not reach the hook at
  // all.
  const struct {
    const char* name;
    K result;
    bool networkMobile;
    std::optional<bool> healthy;
    std::optional<ZaviraTrouble> trouble;
    std::optional<std::string> hook;  // id|notPassed|onMobile|silent
  } cases[] = {
      {"passed", K::passed, false, true, std::nullopt, "a|0|0|0"},
      {"off", K::off, false, true, std::nullopt, std::nullopt},
      {"unmeasured", K::unmeasured, false, true, std::nullopt, std::nullopt},
      {"cut", K::cut, true, false, ZaviraTrouble::throttled, "a|1|1|0"},
      {"cut silent", K::cutSilent, false, false, ZaviraTrouble::throttled, "a|1|0|1"},
      {"paused cut", K::cutPaused, false, true, std::nullopt, "a|1|0|0"},
      {"paused cut silent", K::cutPausedSilent, false, true, std::nullopt, "a|1|0|1"},
  };
  for (const auto& k : cases) {
    // A fresh state has no earlier check, so every row's answer leads to a download check. Only
    // health and the network kind are then set.
    c.probes_ = ProbeState{};
    c.probes_.healthy = true;
    c.probes_.networkKind = k.networkMobile ? "mobile" : "wifi";
    troubles.clear();
    r.log.clear();
    std::vector<std::string> hooks;
    c.downloadCheckHook = [&](const std::string& tunnel, bool notPassed, bool onMobile, bool silent) {
      hooks.push_back(tunnel + "|" + (notPassed ? "1" : "0") + "|" + (onMobile ? "1" : "0") + "|" +
                      (silent ? "1" : "0"));
    };
    r.core.answer(id::ZaviraHandle_download_check, k.result);
    auto pass = c.probePass(session(), 3);
    runPending();
    answerDelay(50);
    ASSERT_TRUE(runUntil([&] { return pass.ready(); })) << k.name;
    runPending();
    EXPECT_EQ(c.healthy(), k.healthy) << k.name;
    EXPECT_EQ(c.trouble(), k.trouble) << k.name;
    EXPECT_EQ(hooks, k.hook ? std::vector<std::string>{*k.hook} : std::vector<std::string>{}) << k.name;
    // Zero, not empty: the check is noted even for off and unmeasured, so the next one waits its
    // turn instead of following at once.
    EXPECT_EQ(c.probes_.runningTimeAtCheck, ProbeState::Duration{0}) << k.name;
    if (k.trouble) {
      EXPECT_TRUE(c.probes_.downloadCut) << k.name;
      EXPECT_TRUE(
          r.logged("[ActiveZaviraController] the tunnel answers but carries nothing: a download through it was cut"))
          << k.name;
      EXPECT_EQ(troubles.size(), 1u) << k.name;
    }
  }
  const auto [handle, tunnel,
              automatic] = r.core.lastArgs<std::uint64_t, std::string, bool>(id::ZaviraHandle_download_check);
  EXPECT_EQ(handle, 7u);
  EXPECT_EQ(tunnel, "a");
  EXPECT_FALSE(automatic);
}

TEST_F(ProbeControllerTest, PausedCutWhileHealthyPutsTheNextPassAtOneEightySeconds) {
  c.probes_.healthy = true;
  r.core.answer(id::ZaviraHandle_download_check, bridge::DownloadCheckKind::cutPaused);
  auto pass = c.probePass(session(), 3);
  runPending();
  answerDelay(50);
  ASSERT_TRUE(runUntil([&] { return pass.ready(); }));
  runPending();
  EXPECT_EQ(c.healthy(), true);
  EXPECT_TRUE(c.probes_.cutWhilePaused);
  // The healthy period of 120 s counts from this later point, 60 + 120 = 180 s, which the ticks at
  // 179 s and 180 s below confirm.
  EXPECT_EQ(c.probes_.healthyCheckRef, r.clock->now() + 60s);
  advance(179s);
  c.scheduleProbe();
  EXPECT_EQ(delayCalls(), 1);
  advance(1s);
  c.scheduleProbe();
  runPending();
  EXPECT_EQ(delayCalls(), 2);
}

TEST_F(ProbeControllerTest, LeavingNoInternetReportsTheOfflineTime) {
  c.probes_.healthy = false;
  // Stamps the offline start with the rig's clock. Marking the tunnel healthy 42 s later clears
  // the trouble, and that is the step that reports the time.
  c.setTrouble(ZaviraTrouble::noInternet);
  advance(42s);
  c.markHealthy(session());
  EXPECT_EQ(offline, std::vector<std::int64_t>{42});
  EXPECT_EQ(c.healthy(), true);
  EXPECT_EQ(c.probes_.healthyCheckRef, r.clock->now());
}

TEST_F(ProbeControllerTest, ProbesStopAtDisconnect) {
  c.probes_.healthy = true;
  c.probes_.healthyCheckRef = r.clock->now();
  advance(120s);
  c.scheduleProbe();
  runPending();
  ASSERT_EQ(delayCalls(), 1);
  // The pass is still waiting for its first delay answer here. Its failure is delivered only after
  // the session is gone, so the pass has to notice this when it goes on.
  auto stopping = c.disconnect();
  r.settle(stopping);
  EXPECT_EQ(c.session(), nullptr);
  failDelay("timeout");
  // Longer than the 2 s and 4 s waits together, so a second or third try would have shown up by
  // now.
  advance(10s);
  // The pass ended at its wait: no second try, no trouble for the idle phase.
  EXPECT_EQ(delayCalls(), 1);
  EXPECT_FALSE(c.probes_.probeRunning);
  // Rules out only the trouble verdict; a disconnect may leave health empty or true.
  EXPECT_NE(c.healthy(), false);
  EXPECT_TRUE(troubles.empty());
  c.scheduleProbe();
  EXPECT_EQ(delayCalls(), 1);
}

TEST_F(ProbeControllerTest, ProbeDirect) {
  // Every try fails: false; every try measures nothing: none; an answer: true.
  auto failing = c.probeDirect(session());
  runPending();
  failDelay("down");
  advance(2s);
  failDelay("down");
  advance(4s);
  failDelay("down");
  ASSERT_TRUE(runUntil([&] { return failing.ready(); }));
  EXPECT_EQ(failing.get(), false);

  auto empty = c.probeDirect(session());
  runPending();
  answerDelay(kNoDelay);
  advance(2s);
  answerDelay(kNoDelay);
  advance(4s);
  answerDelay(kNoDelay);
  ASSERT_TRUE(runUntil([&] { return empty.ready(); }));
  EXPECT_EQ(empty.get(), std::nullopt);

  auto answering = c.probeDirect(session());
  runPending();
  // A delay of zero is a real answer. Only the no-delay value counts as nothing measured, so a
  // check for "not zero" would be wrong here.
  answerDelay(0);
  ASSERT_TRUE(runUntil([&] { return answering.ready(); }));
  EXPECT_EQ(answering.get(), true);
  // Three failing tries, three empty ones and one answered: an empty measurement is tried again
  // here, unlike in the probe after a connect.
  EXPECT_EQ(delayCalls(), 7);
}

TEST_F(ProbeControllerTest, ProbeProxyOnceGivesUpAfterTenSeconds) {
  c.probes_.healthy = false;
  c.probes_.trouble = ZaviraTrouble::unknown;
  auto late = c.probeProxyOnce();
  runPending();
  // One millisecond before the limit the result is still open; the next one settles it as false
  // while the core's call is still waiting.
  advance(9999ms);
  EXPECT_FALSE(late.ready());
  advance(1ms);
  ASSERT_TRUE(late.ready());
  EXPECT_EQ(late.get(), false);
  // The held call outlives its probe. Its answer must be dropped, or a result already given up
  // would turn the tunnel healthy.
  answerDelay(30);  // the late answer changes nothing
  EXPECT_EQ(c.healthy(), false);

  auto answered = c.probeProxyOnce();
  runPending();
  answerDelay(30);
  ASSERT_TRUE(runUntil([&] { return answered.ready(); }));
  EXPECT_EQ(answered.get(), true);
  // Answered while in trouble without a cut: healthy again.
  EXPECT_EQ(c.healthy(), true);
}

// Each traffic-statistics gap counts at most 120 s (a sleeping machine);
// a gap backwards counts nothing; the first event only sets the time.
TEST_F(ProbeControllerTest, StatisticsEventsSumTheRunningTime) {
  c.resetWatch();
  const TimePoint t = r.clock->now();
  const struct {
    TimePoint at;
    // The gap of ten minutes adds only 120 s, giving 130. The step back to t + 5 s adds nothing
    // but still becomes the last time, so the final event counts 30 s and the sum is 160; had the
    // later time been kept, it would have stayed at 130.
    std::chrono::seconds total;
  } events[] = {{t, 0s}, {t + 10s, 10s}, {t + 10s + 10min, 130s}, {t + 5s, 130s}, {t + 35s, 160s}};
  for (const auto& e : events) {
    c.addRunningTime(e.at);
    EXPECT_EQ(c.probes_.runningTime, ProbeState::Duration(e.total));
    EXPECT_EQ(c.probes_.lastStatsAt, e.at);
  }
}

// A connect starts the watch afresh before its phase becomes connecting:
// the first answered probe of the new connection checks a download again,
// although the previous one checked seconds before. The network kind stays.
TEST_F(ProbeControllerTest, EveryConnectStartsTheWatchFieldsAfresh) {
  c.noteNetworkChange("mobile");
  // Together with the next lines this makes the old connection's state as full as possible: a cut,
  // a paused cut, a network change and 60 s of running time.
  c.probes_.noteCheckResult(bridge::DownloadCheckKind::cut, r.clock->now());
  c.probes_.cutWhilePaused = c.probes_.networkChanged = true;
  c.addRunningTime(r.clock->now());
  c.addRunningTime(r.clock->now() + 60s);
  ASSERT_TRUE(c.downloadCheckDue());
  // Uses up each reason for a check, so the old connection has none due. When one is due after the
  // new connect, it can only come from the reset.
  c.probes_.noteCheckResult(bridge::DownloadCheckKind::passed, r.clock->now());
  ASSERT_FALSE(c.downloadCheckDue());

  std::optional<ProbeState> atConnecting;
  QObject::connect(&c, &ActiveZaviraController::changed, [&] {
    // Copies the state at the first signal sent in the connecting phase and keeps that copy. A
    // reset done after the phase change would show here as old values, although the final state
    // would look right.
    if (std::holds_alternative<PhaseConnecting>(c.phase()) && !atConnecting) atConnecting = c.probes_;
  });
  auto connecting = c.connect(wireGuard("b"), &r.appState, false);
  r.settle(connecting);
  ASSERT_TRUE(atConnecting.has_value());
  for (const ProbeState& s : {*atConnecting, c.probes_}) {
    EXPECT_FALSE(s.downloadCut || s.cutWhilePaused || s.networkChanged);
    EXPECT_EQ(s.runningTime, ProbeState::Duration{0});
    EXPECT_EQ(s.lastStatsAt, std::nullopt);
    EXPECT_EQ(s.runningTimeAtCheck, std::nullopt);
    EXPECT_EQ(s.changeCheckAt, std::nullopt);
    EXPECT_EQ(s.networkKind, "mobile");
  }
  EXPECT_TRUE(c.downloadCheckDue());
}

// A check whose session was replaced while it ran leaves the fields alone.
TEST_F(ProbeControllerTest, ALateCheckResultOfAReplacedSessionChangesNoWatchField) {
  c.probes_.healthy = true;
  auto held = r.core.hold(id::ZaviraHandle_download_check);
  auto checking = c.runDownloadCheck(session());
  // The check must already be inside the core call before the session is replaced; otherwise it
  // would not be a late result.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto connecting = c.connect(wireGuard("b"), &r.appState, false);
  r.settle(connecting);
  // Set after the new connect so that a wrongly noted result becomes visible: noting one clears
  // this mark, besides setting the cut and the running time at the check.
  c.probes_.networkChanged = true;
  ASSERT_TRUE(held.releaseWith(bridge::DownloadCheckKind::cut));
  ASSERT_TRUE(runUntil([&] { return checking.ready(); }));
  EXPECT_FALSE(c.probes_.downloadCut);
  EXPECT_TRUE(c.probes_.networkChanged);
  EXPECT_EQ(c.probes_.runningTimeAtCheck, std::nullopt);
}

TEST_F(ProbeControllerTest, NetworkChangeAsksForADownloadCheck) {
  // Pretends a check was just made, which removes the first-check reason. The change is then the
  // only cause left, and with no earlier change check it need not wait 300 s.
  c.probes_.runningTimeAtCheck = ProbeState::Duration{0};
  EXPECT_FALSE(c.downloadCheckDue());
  c.noteNetworkChange("mobile");
  EXPECT_EQ(c.networkKind(), "mobile");
  EXPECT_TRUE(c.downloadCheckDue());
}

}  // namespace
}  // namespace vexo::app::tunnels
