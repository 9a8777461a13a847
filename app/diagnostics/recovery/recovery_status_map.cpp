#include "app/diagnostics/recovery/recovery_status_map.hpp"

namespace vexo::app::diagnostics {

ServerRecoveryState RecoveryStatusMap::statusOf(const std::string& serverId) const {
  const auto it = states_.find(serverId);
  return it == states_.end() ? ServerRecoveryState::idle : it->second;
}

void RecoveryStatusMap::setStatus(const std::string& serverId, ServerRecoveryState state) {
  if (statusOf(serverId) == state) return;
  if (state == ServerRecoveryState::idle) states_.erase(serverId);
  else states_[serverId] = state;
  emit changed();
}

void RecoveryStatusMap::retryServerRecovery(const std::string& serverId) const {
  if (retry_) retry_(serverId);
}

}  // namespace vexo::app::diagnostics
