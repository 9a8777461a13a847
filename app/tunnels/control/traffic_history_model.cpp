/*
 * Turns running byte totals into deltas against the totals kept from the tick before; a reset
 * drops those totals, so the next tick counts 0.
 */
#include "app/tunnels/control/traffic_history_model.hpp"

#include <algorithm>

namespace vexo::app::tunnels {

namespace traffic_history_detail {

std::uint64_t tickDelta(std::optional<std::uint64_t> last, std::uint64_t now) {
  if (!last || now <= *last) return 0;
  return std::min(now - *last, TrafficHistoryModel::kMaxDelta);
}

}  // namespace traffic_history_detail

void TrafficHistoryModel::add(std::uint64_t received, std::uint64_t sent) {
  // Built before the kept totals are overwritten, or both deltas would be 0; sent comes first in
  // the sample.
  const TrafficSample sample{traffic_history_detail::tickDelta(lastSent_, sent),
                             traffic_history_detail::tickDelta(lastReceived_, received)};
  lastSent_ = sent;
  lastReceived_ = received;
  while (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back(sample);
  emit changed();
}

void TrafficHistoryModel::reset() {
  samples_.clear();
  lastSent_.reset();
  lastReceived_.reset();
  emit changed();
}

}  // namespace vexo::app::tunnels
