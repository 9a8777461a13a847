// Which tunnel the start connects: the relaunch marker first (even when it
// names none), then the update resume, then the last active tunnel with
// connect on launch; the run that gives way to a connection already started.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/root/auto_connect.hpp"

namespace vexo::app::shell {
namespace auto_connect_test {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// One fixed time goes into every marker and resume record built here, so no case turns on a
// record's age.
const RecordTime kAt = RecordTime(std::chrono::seconds(1767225600));

tunnels::ZaviraEntry autoTestEntry(const std::string& id) {
  tunnels::WireGuardZaviraEntry e;
  e.id = id;
  e.displayName = id;
  return e;
}

// The verdict none drops the id and returns an empty result. A case that needs none together with
// a record builds the result by hand, as PickRules does.
UpdateResumeResult autoTestResume(UpdateResumeVerdict verdict, std::optional<std::string> id) {
  if (verdict == UpdateResumeVerdict::none) return {};
  return {verdict, UpdateResumeRecord{std::move(id), {}, "0.1.0", "0.2.0", kAt}};
}

// Fakes for the services plus a record of what was called. The service lambdas capture this rig by
// address, so it must outlive the services and any run started with them.
struct AutoConnectRig {
  // Only the keys count: resolve finds an entry for A, B and L and answers none for any other id,
  // which stands for a deleted tunnel.
  std::map<std::string, bool> saved{{"A", true}, {"B", true}, {"L", true}};
  bool idle = true;
  bool idleAfterProbe = true;
  std::optional<bridge::Promise<std::vector<std::string>>> probe;  // held until the test answers
  Lines otherVpns;                                                 // what the probe answers at once
  Lines log;
  Lines connected;
  std::vector<std::pair<Lines, std::string>> leftOff;
  // Counts the calls of otherVpnAtStart, which shows whether a run asked about other VPNs at all.
  int probes = 0;

  AutoConnectServices services() {
    AutoConnectServices s;
    // The promise is fulfilled before its future is returned, so a test can check ready() straight
    // after the call without running an event loop.
    s.resolve = [this](const std::string& id) {
      bridge::Promise<std::optional<tunnels::ZaviraEntry>> p;
      if (saved.contains(id)) {
        p.set_value(autoTestEntry(id));
      } else {
        p.set_value(std::nullopt);
      }
      return p.future();
    };
    s.controllerIdle = [this] { return idle; };
    s.otherVpnAtStart = [this]() -> bridge::Future<std::vector<std::string>> {
      ++probes;
      // A held probe is answered by the test itself, so otherVpns is not used for it.
      if (probe) return probe->future();
      bridge::Promise<std::vector<std::string>> p;
      if (!idleAfterProbe) idle = false;
      p.set_value(otherVpns);
      return p.future();
    };
    s.leftForOtherVpn = [this](Lines names, const std::string& id) { leftOff.emplace_back(std::move(names), id); };
    s.connect = [this](tunnels::ZaviraEntry e) {
      connected.push_back(tunnels::entryId(e));
      bridge::Promise<void> p;
      p.set_value();
      return p.future();
    };
    s.log = [this](const std::string& l) { log.push_back(l); };
    return s;
  }
};

// Each row gives the three sources and the one id expected both as the pick and as the connected
// tunnel. In the first row the marker names no tunnel, so nothing connects although connect on
// launch is on and L was last active.
TEST(AutoConnectAtStart, WhichSourceDecides) {
  const auto none = UpdateResumeVerdict::none;
  const auto updated = UpdateResumeVerdict::updated;
  const auto notInstalled = UpdateResumeVerdict::notInstalled;
  const struct {
    const char* name;
    std::optional<GpuRelaunchMarker> marker;
    UpdateResumeResult resume;
    bool onLaunch;
    std::optional<std::string> last;
    std::optional<std::string> connects;
  } cases[] = {
      {"marker without a tunnel beats connect on launch",
       GpuRelaunchMarker{std::nullopt, {}, kAt},
       {},
       true,
       "L",
       std::nullopt},
      {"marker A beats resume B", GpuRelaunchMarker{"A", {}, kAt}, autoTestResume(updated, "B"), true, "L", "A"},
      {"no marker: resume B", std::nullopt, autoTestResume(notInstalled, "B"), true, "L", "B"},
      {"resume with an empty tunnel: the last active one", std::nullopt, autoTestResume(updated, ""), true, "L", "L"},
      {"resume without a tunnel, connect on launch off", std::nullopt, autoTestResume(updated, std::nullopt), false,
       "L", std::nullopt},
      {"connect on launch off and nothing else", std::nullopt, autoTestResume(none, std::nullopt), false, "L",
       std::nullopt},
      {"connect on launch on", std::nullopt, {}, true, "L", "L"},
      {"connect on launch on without a last tunnel", std::nullopt, {}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AutoConnectRig rig;
    // The braces fill AutoConnectInputs in the order of its fields: marker, resume, connect on
    // launch, last active id.
    auto picked = autoConnectAtStart({c.marker, c.resume, c.onLaunch, c.last}, rig.services());
    ASSERT_TRUE(picked.ready()) << c.name;
    EXPECT_EQ(picked.get().zaviraId, c.connects) << c.name;
    EXPECT_EQ(rig.connected, c.connects ? Lines{*c.connects} : Lines{}) << c.name;
    // Picking no tunnel is a normal outcome and must leave no log line either.
    EXPECT_TRUE(rig.log.empty()) << c.name;
    // Only the last active tunnel waits for the other-VPN probe.
    EXPECT_EQ(rig.probes, c.connects == std::optional<std::string>("L") ? 1 : 0) << c.name;
  }
}

// The id "gone" is not among the saved ones. It arrives once as the last active tunnel and once
// through a marker, and the same log line is expected both times.
TEST(AutoConnectAtStart, ADeletedTunnelIsLoggedAndNotConnected) {
  for (const bool fromMarker : {false, true}) {
    AutoConnectRig rig;
    AutoConnectInputs in;
    in.autoConnectOnLaunch = true;
    in.lastActiveZaviraId = "gone";
    if (fromMarker) in.marker = GpuRelaunchMarker{"gone", {}, kAt};
    auto picked = autoConnectAtStart(in, rig.services());
    ASSERT_TRUE(picked.ready());
    EXPECT_FALSE(picked.get().entry);
    EXPECT_FALSE(picked.get().run);
    EXPECT_TRUE(rig.connected.empty());
    EXPECT_EQ(rig.log, Lines{"auto-connect: lastActiveZaviraId=\"gone\" not in list — skipping"});
  }
}

// The controller is busy before the start-up begins. The marker's tunnel still gets a run, and
// that run ends at once without a connect, so a present run does not prove that a connection was
// made.
TEST(AutoConnectAtStart, AConnectionStartedMeanwhileWins) {
  AutoConnectRig rig;
  rig.idle = false;
  auto picked = autoConnectAtStart({GpuRelaunchMarker{"A", {}, kAt}, {}, false, std::nullopt}, rig.services());
  ASSERT_TRUE(picked.ready());
  ASSERT_TRUE(picked.get().run);
  EXPECT_TRUE(picked.get().run->ready());
  EXPECT_TRUE(rig.connected.empty());
  EXPECT_EQ(rig.log, Lines{"auto-connect: the keyring answered late and a connection was started meanwhile; skipping"});
}

// The probe is held open to separate two moments: the outcome is ready at once, while its run
// stays pending until the probe answers.
TEST(AutoConnectAtStart, TheLastActiveTunnelWaitsForTheProbeAndGivesWayQuietly) {
  AutoConnectRig rig;
  rig.probe.emplace();
  auto picked = autoConnectAtStart({std::nullopt, {}, true, "L"}, rig.services());
  // Start-up goes on while the run waits.
  ASSERT_TRUE(picked.ready());
  ASSERT_TRUE(picked.get().run);
  EXPECT_FALSE(picked.get().run->ready());
  EXPECT_TRUE(rig.connected.empty());
  // This must come before the probe's answer, because the run looks at the controller after that
  // answer. With idle still true it would connect L.
  rig.idle = false;  // the user connected meanwhile
  rig.probe->set_value(Lines{});
  // Answering the promise runs the continuation on the spot, so the run has ended by this line.
  EXPECT_TRUE(picked.get().run->ready());
  EXPECT_TRUE(rig.connected.empty());
  // Giving way after the probe is silent, unlike the marker's case above, which logs a line.
  EXPECT_TRUE(rig.log.empty());
}

// All rows have connect on launch on and L as the last active tunnel, so A and B connect because
// their source ranks higher, not because L is missing.
TEST(AutoConnectAtStart, AnotherVpnHoldsBackOnlyTheLastActiveTunnel) {
  const struct {
    const char* name;
    std::optional<GpuRelaunchMarker> marker;
    UpdateResumeResult resume;
    Lines connects;
    bool leftOff;
  } cases[] = {
      {"the last active tunnel is left to Connect", std::nullopt, {}, {}, true},
      {"a relaunch marker connects anyway", GpuRelaunchMarker{"A", {}, kAt}, {}, {"A"}, false},
      {"an update resume connects anyway",
       std::nullopt,
       autoTestResume(UpdateResumeVerdict::updated, "B"),
       {"B"},
       false},
  };
  for (const auto& c : cases) {
    AutoConnectRig rig;
    rig.otherVpns = {"utun4", "ppp0"};
    auto picked = autoConnectAtStart({c.marker, c.resume, true, "L"}, rig.services());
    ASSERT_TRUE(picked.ready()) << c.name;
    // The run exists even when the tunnel is left off, since the other VPN is found only inside
    // it.
    ASSERT_TRUE(picked.get().run) << c.name;
    EXPECT_TRUE(picked.get().run->ready()) << c.name;
    EXPECT_EQ(rig.connected, c.connects) << c.name;
    if (c.leftOff) {
      EXPECT_EQ(rig.log, Lines{"auto-connect: another VPN is on; left to Connect"}) << c.name;
      // The notice is told exactly once, with the interface names in the probe's order and the id
      // of the tunnel left off.
      ASSERT_EQ(rig.leftOff.size(), 1u) << c.name;
      EXPECT_EQ(rig.leftOff[0].first, (Lines{"utun4", "ppp0"})) << c.name;
      EXPECT_EQ(rig.leftOff[0].second, "L") << c.name;
    } else {
      EXPECT_TRUE(rig.log.empty()) << c.name;
      EXPECT_TRUE(rig.leftOff.empty()) << c.name;
    }
  }
}

TEST(AutoConnectAtStart, PickRules) {
  EXPECT_TRUE(updateResumeNamesZavira(autoTestResume(UpdateResumeVerdict::notInstalled, "B")));
  EXPECT_FALSE(updateResumeNamesZavira(autoTestResume(UpdateResumeVerdict::updated, "")));
  // The record names B, but the verdict none outweighs it: both conditions must hold.
  EXPECT_FALSE(updateResumeNamesZavira({UpdateResumeVerdict::none, UpdateResumeRecord{"B", {}, "", "x", kAt}}));
  // A resume does not need connect on launch: with the setting off, B is still picked over L.
  // Without the resume, the same setting gives none.
  EXPECT_EQ(pickStartupZaviraId(false, "L", autoTestResume(UpdateResumeVerdict::updated, "B")), "B");
  EXPECT_EQ(pickStartupZaviraId(false, "L", {}), std::nullopt);
  EXPECT_EQ(pickStartupZaviraId(true, "L", {}), "L");
}

}  // namespace auto_connect_test
}  // namespace vexo::app::shell
