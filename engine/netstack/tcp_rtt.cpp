#include "engine/netstack/tcp_rtt.hpp"

#include <algorithm>

namespace vexo::engine::netstack {

void TcpRttEstimator::sample(Duration rtt) {
  if (rtt < Duration::zero()) return;
  if (!has_sample_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    has_sample_ = true;
  } else {
    const Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (rttvar_ * 3 + delta) / 4;
    srtt_ = (srtt_ * 7 + rtt) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max(kGranularity, rttvar_ * 4), kMinRto, kMaxRto);
}

}  // namespace vexo::engine::netstack
