#pragma once
// NetworkChangeReconnector: watches the network kinds the connectivity
// plugin reports and, when the user's `reconnect_on_network_change` is on,
// probes the tunnel after a meaningful change and, when it does not answer,
// disconnects it and connects the same entry again. Every change of kind is
// also told to the controller (its stall detection) and to the statistics.
//
// The controller and the kinds source come in as function values so that
// tests drive them without a core; `bindReconnectorController` binds the
// real controller. Every wait runs on the injected clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "uikit/plugins/connectivity.hpp"
#include "uikit/plugins/connectivity_client.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

using NetworkKind = uikit::NetworkKind;
using NetworkKinds = std::set<NetworkKind>;

// A VPN adapter that comes or goes is no change of network.
NetworkKinds physicalNetworkKinds(const std::vector<NetworkKind>& kinds);
// "none", "wifi", "ethernet", "mobile" or "other" (vpn and none left out).
std::string networkKindLabel(const NetworkKinds& kinds);
// True when the new state has a network and none of before was lost.
bool isMeaningfulNetworkChange(const NetworkKinds& previous, const NetworkKinds& next);
// The log form of a set: "[wifi,ethernet]", "[]".
std::string networkKindsText(const NetworkKinds& kinds);

enum class ReconnectPhaseKind { idle, connecting, connected, disconnecting, failed };

// What the reconnector needs of the tunnel's owner.
struct ReconnectorController {
  std::function<ReconnectPhaseKind()> phaseKind;
  // The entry of the phase (connecting, connected, ...); none when idle.
  std::function<std::optional<ZaviraEntry>()> phaseEntry;
  // The running session's identity; none without one.
  std::function<std::optional<std::uint64_t>()> runningSession;
  std::function<void(const std::string& label)> noteNetworkChange;
  // One reachability probe through the running tunnel; false on any failure.
  std::function<bridge::Future<bool>()> probeProxyOnce;
  std::function<bridge::Future<void>(bool keepAnchor)> disconnect;
  // A connect of the entry marked automatic; the controller may prefer the
  // entry's automatic entry.
  std::function<bridge::Future<void>(const ZaviraEntry&, shell::AppStateModel&)> connect;
  // Calls `fn` after every notification of the controller until the returned
  // function is called.
  std::function<std::function<void()>(std::function<void()> fn)> listen;
};

// The real controller; it must outlive the functions.
ReconnectorController bindReconnectorController(ActiveZaviraController& controller);

// The connectivity plugin's kinds: the current ones and their changes.
struct NetworkKindsSource {
  std::function<bridge::Future<std::vector<NetworkKind>>()> current;
  std::function<void(std::function<void(std::vector<NetworkKind>)>)> listen;
};

// The module's side of the connectivity channel; it must outlive the source.
// Every listener given to the source sees every change.
NetworkKindsSource networkKindsSourceOf(uikit::ConnectivityClient& client);

class NetworkChangeReconnector {
 public:
  using OnKindChange = std::function<void(const std::string& previous, const std::string& next)>;
  using OnCycleResult = std::function<void(bool ok, std::int64_t elapsedMs)>;

  static constexpr std::chrono::seconds kPhaseCooldown{30};
  static constexpr std::chrono::seconds kMinCycleInterval{90};
  static constexpr std::chrono::milliseconds kReconnectPause{300};
  static constexpr std::chrono::seconds kConnectWaitLimit{90};
  static constexpr std::chrono::seconds kOutcomeWaitLimit{30};

  NetworkChangeReconnector(ReconnectorController controller, shell::AppStateModel& appState, NetworkKindsSource kinds,
                           OnKindChange onKindChange, OnCycleResult onCycleResult,
                           std::shared_ptr<common::Clock> clock = common::systemClock(),
                           std::function<void(const std::string&)> log = {}, TimerFactory timers = {});
  ~NetworkChangeReconnector();
  NetworkChangeReconnector(const NetworkChangeReconnector&) = delete;
  NetworkChangeReconnector& operator=(const NetworkChangeReconnector&) = delete;

  // Once, after the first frame.
  bridge::Future<void> start();
  bridge::Future<void> onConnectivityChanged(std::vector<NetworkKind> kinds);

  const NetworkKinds& kinds() const { return kinds_; }
  bool cycling() const { return cycling_; }
  common::Clock::TimePoint lastCycleAt() const { return lastCycleAt_; }

  // The steps of a cycle; public for the tests of each.
  bridge::Future<bool> cycleAndReport(ZaviraEntry entry, std::string reason);
  bridge::Future<bool> cycleZavira(ZaviraEntry entry, std::string reason);
  bridge::Future<bool> probeAfterChange();
  bridge::Future<bool> waitForOutcome();

 private:
  bool tunnelBusy() const;
  void logLine(const std::string& text) const;

  ReconnectorController controller_;
  shell::AppStateModel& appState_;
  NetworkKindsSource source_;
  OnKindChange onKindChange_;
  OnCycleResult onCycleResult_;
  std::shared_ptr<common::Clock> clock_;
  std::function<void(const std::string&)> log_;
  TimerFactory timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> stopListening_;

  NetworkKinds kinds_;
  bool cycling_ = false;
  ReconnectPhaseKind phaseKind_ = ReconnectPhaseKind::idle;
  common::Clock::TimePoint phaseChangedAt_{};
  common::Clock::TimePoint lastCycleAt_{};
};

}  // namespace vexo::app::tunnels
