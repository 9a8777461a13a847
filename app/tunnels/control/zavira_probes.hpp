#pragma once
// The controller's reachability and health state (zavira_probes.cpp).
#include <chrono>
#include <optional>
#include <string>

#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

// Why a connected tunnel carries nothing.
enum class ZaviraTrouble { noInternet, whitelist, throttled, keyInUseElsewhere, peerDropsTraffic, unknown };

struct ProbeState {
  // None: no verdict yet for this connect.
  std::optional<bool> healthy;
  std::optional<ZaviraTrouble> trouble;
  std::optional<common::Clock::TimePoint> offlineSince;
  std::optional<common::Clock::TimePoint> troubleCheckRef;
  std::optional<common::Clock::TimePoint> healthyCheckRef;
  bool probeRunning = false;
  // "none", "wifi", "ethernet", "mobile" or "other".
  std::string networkKind = "other";
  bool cutSeen = false;
  bool cutPaused = false;
  std::chrono::milliseconds tickedTime{0};
  std::optional<common::Clock::TimePoint> lastTickAt;
  std::optional<std::chrono::milliseconds> tickedTimeAtLastCheck;
  bool networkChangedSinceCheck = false;
  std::optional<common::Clock::TimePoint> lastNetworkChangeCheckAt;
};

}  // namespace vexo::app::tunnels
