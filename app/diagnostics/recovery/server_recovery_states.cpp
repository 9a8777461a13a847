/*
 * Keeps one recovery state per server id, with idle stored as no map entry at all, signals real
 * changes, and passes retry requests to an installed callback.
 */
#include "app/diagnostics/recovery/server_recovery_states.hpp"

namespace vexo::app::diagnostics {

ServerRecoveryState ServerRecoveryStates::stateOf(const std::string& serverId) const {
  const auto it = states_.find(serverId);
  return it == states_.end() ? ServerRecoveryState::idle : it->second;
}

void ServerRecoveryStates::setState(const std::string& serverId, ServerRecoveryState state) {
  // Without this check, setting the same state twice would emit changed() twice.
  if (stateOf(serverId) == state) return;
  if (state == ServerRecoveryState::idle)
    states_.erase(serverId);
  else
    states_[serverId] = state;
  emit changed();
}

void ServerRecoveryStates::retryServerRecovery(const std::string& serverId) const {
  if (retry_) retry_(serverId);
}

}  // namespace vexo::app::diagnostics
