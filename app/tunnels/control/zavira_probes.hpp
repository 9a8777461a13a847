#pragma once
// Whether a tunnel the core calls connected really carries traffic: the
// trouble kinds, and the probe state the ActiveZaviraController keeps per
// connect (its operations are in zavira_probes.cpp).
//
// The decisions that need no core call are ProbeState's own members, so the
// schedule can be checked without a running tunnel.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

// Why a connected tunnel carries nothing. The names are part of log lines.
enum class ZaviraTrouble { noInternet, whitelist, throttled, keyInUseElsewhere, peerDropsTraffic, unknown };

// "noInternet", "whitelist", "throttled", "keyInUseElsewhere",
// "peerDropsTraffic", "unknown".
const char* zaviraTroubleName(ZaviraTrouble kind);

// The trouble a failed probe's error text names: the WireGuard markers the
// core puts in its errors, unknown for anything else.
ZaviraTrouble classifyProbeError(std::string_view errorText);

// Whether a failed probe's error says the server was reached and the
// handshake with it failed (TLS, ECH, REALITY, certificate): a server
// trouble then, whatever the network's own reach check would say, so the
// probes do not ask it.
bool serverHandshakeFailed(std::string_view errorText);

// The core's reach verdict as the probes use it: whether the network
// itself works, and the trouble it names (none: the server is at fault).
struct ZaviraVerdict {
  std::optional<bool> networkOk;
  std::optional<ZaviraTrouble> kind;
};

// The probe state of one connect. networkKind and probeRunning outlive a
// connect; everything else starts over (resetForConnect).
struct ProbeState {
  using TimePoint = common::Clock::TimePoint;
  using Duration = std::chrono::microseconds;

  static constexpr std::chrono::seconds kTroubleRecheck{30};
  static constexpr std::chrono::seconds kThrottledRecheck{300};
  static constexpr std::chrono::seconds kHealthyRecheck{120};
  static constexpr std::chrono::seconds kNetworkChangeCheckGap{300};
  static constexpr std::chrono::minutes kDownloadCheckEvery{30};

  // none: no verdict yet for this connect; true: a probe answered; false:
  // trouble was reported.
  std::optional<bool> healthy;
  std::optional<ZaviraTrouble> trouble;
  std::optional<TimePoint> offlineSince;
  std::optional<TimePoint> troubleCheckRef;
  std::optional<TimePoint> healthyCheckRef;
  bool probeRunning = false;
  // "none", "wifi", "ethernet", "mobile" or "other".
  std::string networkKind = "other";
  // The watch fields: when a download check is due (downloadCheckDue).
  // Every connect starts them afresh (resetWatch).
  // The last check found the download cut (cut, cutSilent); passed and off
  // clear it, unmeasured leaves it.
  bool downloadCut = false;
  // The last check answered a cut while the checks are paused.
  bool cutWhilePaused = false;
  // Connected time summed from the traffic-statistics events, each gap at
  // most 120 s.
  Duration runningTime{0};
  std::optional<TimePoint> lastStatsAt;
  // runningTime when the last check's result came; none before the first.
  std::optional<Duration> runningTimeAtCheck;
  // A meaningful network change since the last check.
  bool networkChanged = false;
  // When the last check made after a network change ended.
  std::optional<TimePoint> changeCheckAt;

  // The seven watch fields back to their start values; never fails.
  void resetWatch();
  // resetWatch and no verdict.
  void resetForConnect();
  // What a check's result does to the watch fields, in this order: the
  // running time at the check, the change-check time when the network had
  // changed, both change and paused marks cleared, then the result's marks.
  void noteCheckResult(bridge::DownloadCheckKind result, TimePoint now);

  // Stores the trouble; keeps offlineSince while noInternet lasts. When
  // noInternet ends, the whole seconds it lasted (nothing when its start is
  // unknown).
  std::optional<std::int64_t> setTrouble(std::optional<ZaviraTrouble> kind, TimePoint now);

  // The tries of the probe pass that is due at `now` after a stats tick,
  // moving the reference time it used; nothing when no pass is due (also
  // before the first verdict). The running mark is the caller's.
  std::optional<int> takeDuePass(TimePoint now);

  // Whether the next answering probe pass also checks a download.
  bool downloadCheckDue(TimePoint now) const;
};

}  // namespace vexo::app::tunnels
