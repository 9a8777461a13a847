#pragma once
// The retransmission timer's estimate (RFC 6298): smoothed RTT and its
// variation from the samples, an RTO of SRTT + 4·RTTVAR kept between a
// floor and a ceiling, 1 s before the first sample. The floor is 200 ms
// rather than RFC 6298's 1 s: the stack runs inside tunnels whose RTTs are
// known to be short, and a 1 s floor would stall a lossy download.

#include <chrono>
#include <cstdint>

namespace vexo::engine::netstack {

class TcpRttEstimator {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kInitialRto = std::chrono::seconds(1);
  static constexpr Duration kMinRto = std::chrono::milliseconds(200);
  static constexpr Duration kMaxRto = std::chrono::seconds(60);
  static constexpr Duration kGranularity = std::chrono::milliseconds(1);

  void sample(Duration rtt);
  bool has_sample() const { return has_sample_; }
  Duration srtt() const { return srtt_; }
  Duration rttvar() const { return rttvar_; }
  Duration rto() const { return rto_; }

 private:
  bool has_sample_ = false;
  Duration srtt_{};
  Duration rttvar_{};
  Duration rto_ = kInitialRto;
};

}  // namespace vexo::engine::netstack
