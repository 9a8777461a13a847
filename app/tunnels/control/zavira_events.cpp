// The running tunnel's event stream. Stand-in until the full handling
// lands: state changes move the phase, ticks and handshakes update it.
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

void ActiveZaviraController::onEvent(const bridge::ZaviraEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::StateChanged>) onZaviraState(e.field0);
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::HandshakeCompleted>) onHandshake(e.handshakeMs);
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::StatsTick>) onStatsTick(e.field0);
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::Error>) onErrorEvent(e.field0);
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::ProxiesUpdated>) onProxiesUpdated(e.field0);
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::AutoGroup>) {
          if (autoGroupEventHook) autoGroupEventHook(e.field0);
        }
      },
      event.value);
}

void ActiveZaviraController::onEventStreamError(std::exception_ptr error) {
  log_("[ActiveZaviraController] event stream failed: " + shell::errorText(error));
}

void ActiveZaviraController::onZaviraState(bridge::ZaviraState state) {
  const auto entry = phaseEntry(phase_);
  if (!entry) return;
  switch (state) {
    case bridge::ZaviraState::connecting:
      setPhase(PhaseConnecting{*entry});
      break;
    case bridge::ZaviraState::connected:
      setPhase(PhaseConnected{*entry, std::nullopt, std::nullopt});
      writeAnchor(tunnels::entryId(*entry));
      break;
    case bridge::ZaviraState::disconnecting:
      setPhase(PhaseDisconnecting{*entry});
      break;
    case bridge::ZaviraState::disconnected:
      setPhase(PhaseIdle{});
      break;
  }
}

void ActiveZaviraController::onHandshake(std::uint64_t handshakeMs) {
  if (const auto* p = std::get_if<PhaseConnected>(&phase_)) setPhase(p->withHandshake(std::int64_t(handshakeMs)));
}

void ActiveZaviraController::onStatsTick(const bridge::ZaviraStats& stats) {
  if (const auto* p = std::get_if<PhaseConnected>(&phase_)) setPhase(p->withStats(stats));
}

void ActiveZaviraController::onErrorEvent(const std::string& text) {
  const auto entry = phaseEntry(phase_);
  setPhase(PhaseFailed{entry, text, nullptr});
}

void ActiveZaviraController::onProxiesUpdated(const bridge::ProxiesSnapshot& snapshot) { proxies_->setSnapshot(snapshot); }

bridge::Future<void> ActiveZaviraController::reconnectAfterTunDeath() { return shell::settledFuture(); }

void ActiveZaviraController::runAfterConnected(bridge::Future<void>) {}

}  // namespace vexo::app::tunnels
