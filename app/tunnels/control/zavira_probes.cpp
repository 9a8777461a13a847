#include "app/tunnels/control/zavira_probes.hpp"

namespace vexo::app::tunnels {

const char* zaviraTroubleName(ZaviraTrouble kind) {
  switch (kind) {
    case ZaviraTrouble::noInternet:
      return "noInternet";
    case ZaviraTrouble::whitelist:
      return "whitelist";
    case ZaviraTrouble::throttled:
      return "throttled";
    case ZaviraTrouble::keyInUseElsewhere:
      return "keyInUseElsewhere";
    case ZaviraTrouble::peerDropsTraffic:
      return "peerDropsTraffic";
    case ZaviraTrouble::unknown:
      return "unknown";
  }
  return "unknown";
}

ZaviraTrouble classifyProbeError(std::string_view errorText) {
  if (errorText.find("wg-key-in-use-elsewhere") != std::string_view::npos) return ZaviraTrouble::keyInUseElsewhere;
  if (errorText.find("wg-peer-drops-traffic") != std::string_view::npos) return ZaviraTrouble::peerDropsTraffic;
  return ZaviraTrouble::unknown;
}

void ProbeState::resetProbes() {
  cutSeen = false;
  cutPaused = false;
  networkChangedSinceCheck = false;
  tickedTime = Duration{0};
  lastTickAt.reset();
  tickedTimeAtLastCheck.reset();
  lastNetworkChangeCheckAt.reset();
}

void ProbeState::resetForConnect() {
  resetProbes();
  healthy.reset();
  troubleCheckRef.reset();
  healthyCheckRef.reset();
  trouble.reset();
}

std::optional<std::int64_t> ProbeState::setTrouble(std::optional<ZaviraTrouble> kind, TimePoint now) {
  const bool wasOffline = trouble == ZaviraTrouble::noInternet;
  const bool isOffline = kind == ZaviraTrouble::noInternet;
  trouble = kind;
  if (isOffline && !wasOffline) offlineSince = now;
  if (!wasOffline || isOffline) return std::nullopt;
  const auto since = offlineSince;
  offlineSince.reset();
  if (!since) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
}

std::optional<int> ProbeState::takeDuePass(TimePoint now) {
  if (!healthy) return std::nullopt;  // the post-connect probe decides first
  if (!*healthy) {
    const bool throttled = trouble == ZaviraTrouble::throttled;
    const auto gap = throttled ? std::chrono::seconds(kThrottledRecheck) : std::chrono::seconds(kTroubleRecheck);
    // A reference in the future (a paused cut) also counts as too recent.
    if (!troubleCheckRef || now - *troubleCheckRef < gap) return std::nullopt;
    troubleCheckRef = now;
    return throttled ? 3 : 1;
  }
  if (!healthyCheckRef || now - *healthyCheckRef < kHealthyRecheck) return std::nullopt;
  healthyCheckRef = now;
  return 3;
}

bool ProbeState::downloadCheckDue(TimePoint now) const {
  if (cutSeen || cutPaused) return true;
  if (!tickedTimeAtLastCheck) return true;
  if (networkChangedSinceCheck &&
      (!lastNetworkChangeCheckAt || now - *lastNetworkChangeCheckAt >= kNetworkChangeCheckGap))
    return true;
  return tickedTime - *tickedTimeAtLastCheck >= kDownloadCheckEvery;
}

}  // namespace vexo::app::tunnels
