/*
 * Keeps a sparse map of recovery states in which a missing key reads as idle, so only tunnels in
 * another state take up an entry.
 */
#include "app/tunnels/control/server_status_board.hpp"

namespace vexo::app::tunnels {

ServerRecoveryState ServerStatusBoard::status(const std::string& tunnelId) const {
  const auto it = statuses_.find(tunnelId);
  return it == statuses_.end() ? ServerRecoveryState::idle : it->second;
}

void ServerStatusBoard::setStatus(const std::string& tunnelId, ServerRecoveryState status) {
  // Comparing through status() makes idle for an unknown id a no-op too.
  if (this->status(tunnelId) == status) return;
  if (status == ServerRecoveryState::idle)
    statuses_.erase(tunnelId);
  else
    statuses_[tunnelId] = status;
  emit changed();
}

}  // namespace vexo::app::tunnels
