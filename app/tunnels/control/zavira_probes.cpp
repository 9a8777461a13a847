// Reachability, trouble and download checks. Stand-in until the probes
// land: the state resets and trouble bookkeeping only.
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

void ActiveZaviraController::resetProbeState() {
  probes_.cutSeen = false;
  probes_.cutPaused = false;
  probes_.networkChangedSinceCheck = false;
  probes_.tickedTime = std::chrono::milliseconds{0};
  probes_.lastTickAt.reset();
  probes_.tickedTimeAtLastCheck.reset();
  probes_.lastNetworkChangeCheckAt.reset();
}

bridge::Future<void> ActiveZaviraController::postConnectProbe() { return shell::settledFuture(); }

void ActiveZaviraController::scheduleProbe() {}

bridge::Future<std::optional<bool>> ActiveZaviraController::probeDirect(std::shared_ptr<ZaviraSession>) {
  bridge::Promise<std::optional<bool>> none;
  none.set_value(std::nullopt);
  return none.future();
}

bridge::Future<void> ActiveZaviraController::noteReachCheck(bool, std::optional<bool>) { return shell::settledFuture(); }

void ActiveZaviraController::setTrouble(std::optional<ZaviraTrouble> kind) { probes_.trouble = kind; }

void ActiveZaviraController::notifyTrouble(ZaviraTrouble) {}

void ActiveZaviraController::markHealthy(const std::shared_ptr<ZaviraSession>&) {}

void ActiveZaviraController::reportCutDownload() {}

void ActiveZaviraController::addTickedTime(common::Clock::TimePoint) {}

void ActiveZaviraController::noteNetworkChange(const std::string& kind) { probes_.networkKind = kind; }

void ActiveZaviraController::noteProbeAnswered() {}

bridge::Future<std::optional<bool>> ActiveZaviraController::probeProxyOnce() {
  bridge::Promise<std::optional<bool>> none;
  none.set_value(std::nullopt);
  return none.future();
}

}  // namespace vexo::app::tunnels
