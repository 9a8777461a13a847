#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/tunnels/control/zavira_probes.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace std::chrono_literals;
using TimePoint = ProbeState::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1767225600));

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

// When a stats tick at `tickAt` (seconds after the reference) starts a pass.
TEST(ProbeStateTest, PassScheduleAfterTicks) {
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
      if (c.healthy == false) s.troubleCheckRef = kT0;
      else s.healthyCheckRef = kT0;
    }
    EXPECT_EQ(s.takeDuePass(kT0 + c.tickAt), c.tries) << c.name;
    if (c.tries) {
      // The pass moves its reference: the next tick right after waits again.
      const auto& ref = c.healthy == true ? s.healthyCheckRef : s.troubleCheckRef;
      EXPECT_EQ(ref, kT0 + c.tickAt) << c.name;
      EXPECT_EQ(s.takeDuePass(kT0 + c.tickAt + 1s), std::nullopt) << c.name;
    }
  }
}

TEST(ProbeStateTest, ThrottledTicksSixtySecondsApartRunOnePassAtThreeHundred) {
  ProbeState s;
  s.healthy = false;
  s.trouble = ZaviraTrouble::throttled;
  s.troubleCheckRef = kT0;
  std::vector<std::chrono::seconds> passes;
  for (auto t = 60s; t <= 600s; t += 60s)
    if (const auto tries = s.takeDuePass(kT0 + t)) {
      EXPECT_EQ(*tries, 3);
      passes.push_back(t);
    }
  EXPECT_EQ(passes, (std::vector<std::chrono::seconds>{300s, 600s}));
}

TEST(ProbeStateTest, PausedCutPushesTheReferenceIntoTheFuture) {
  ProbeState s;
  s.healthy = false;
  s.trouble = ZaviraTrouble::throttled;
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
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::noInternet, kT0), std::nullopt);
  EXPECT_EQ(s.offlineSince, kT0);
  // Staying offline keeps the start.
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::noInternet, kT0 + 10s), std::nullopt);
  EXPECT_EQ(s.offlineSince, kT0);
  EXPECT_EQ(s.setTrouble(ZaviraTrouble::unknown, kT0 + 95500ms), 95);
  EXPECT_EQ(s.offlineSince, std::nullopt);
  EXPECT_EQ(s.trouble, ZaviraTrouble::unknown);
  // Not offline before: nothing to report.
  EXPECT_EQ(s.setTrouble(std::nullopt, kT0 + 100s), std::nullopt);
}

TEST(ProbeStateTest, DownloadCheckDue) {
  const struct {
    const char* name;
    bool cutSeen, cutPaused;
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
    s.cutSeen = c.cutSeen;
    s.cutPaused = c.cutPaused;
    if (c.tickedAtLast) s.tickedTimeAtLastCheck = *c.tickedAtLast;
    s.tickedTime = c.ticked;
    s.networkChangedSinceCheck = c.networkChanged;
    if (c.lastChangeCheckAgo) s.lastNetworkChangeCheckAt = kT0 - *c.lastChangeCheckAgo;
    EXPECT_EQ(s.downloadCheckDue(kT0), c.due) << c.name;
  }
}

TEST(ProbeStateTest, ConnectResetKeepsNetworkKindAndRunningMark) {
  ProbeState s;
  s.healthy = true;
  s.trouble = ZaviraTrouble::throttled;
  s.troubleCheckRef = kT0;
  s.healthyCheckRef = kT0;
  s.probeRunning = true;
  s.networkKind = "mobile";
  s.cutSeen = s.cutPaused = s.networkChangedSinceCheck = true;
  s.tickedTime = 5min;
  s.lastTickAt = s.lastNetworkChangeCheckAt = kT0;
  s.tickedTimeAtLastCheck = 1min;
  s.resetForConnect();
  EXPECT_EQ(s.healthy, std::nullopt);
  EXPECT_EQ(s.trouble, std::nullopt);
  EXPECT_EQ(s.troubleCheckRef, std::nullopt);
  EXPECT_EQ(s.healthyCheckRef, std::nullopt);
  EXPECT_FALSE(s.cutSeen || s.cutPaused || s.networkChangedSinceCheck);
  EXPECT_EQ(s.tickedTime, ProbeState::Duration{0});
  EXPECT_EQ(s.lastTickAt, std::nullopt);
  EXPECT_EQ(s.tickedTimeAtLastCheck, std::nullopt);
  EXPECT_EQ(s.lastNetworkChangeCheckAt, std::nullopt);
  EXPECT_TRUE(s.probeRunning);
  EXPECT_EQ(s.networkKind, "mobile");
}

}  // namespace
}  // namespace vexo::app::tunnels
