#include "app/tunnels/control/traffic_history_model.hpp"

namespace vexo::app::tunnels {

void TrafficHistoryModel::addTotals(std::uint64_t rxTotal, std::uint64_t txTotal) {
  samples_.push_back(Sample{rxTotal > lastRx_ ? rxTotal - lastRx_ : 0, txTotal > lastTx_ ? txTotal - lastTx_ : 0});
  lastRx_ = rxTotal;
  lastTx_ = txTotal;
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  emit changed();
}

void TrafficHistoryModel::clear() {
  samples_.clear();
  lastRx_ = 0;
  lastTx_ = 0;
  emit changed();
}

}  // namespace vexo::app::tunnels
