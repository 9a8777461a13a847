#pragma once
// CUBIC congestion control (RFC 9438) with slow start: the window in
// bytes, grown per acknowledged byte, cut by β = 0.7 on a loss with fast
// convergence, and never below what Reno would have (the Reno-friendly
// region). Time comes in from the caller.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexo::engine::netstack {

class TcpCubic {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  static constexpr std::uint32_t kInitialSegments = 10;  // RFC 6928

  explicit TcpCubic(std::uint32_t mss = 1460);

  // A new MSS (after the handshake); restarts at the initial window.
  void set_mss(std::uint32_t mss);
  // `acked` new bytes acknowledged at `now`; `rtt` the smoothed RTT.
  void on_ack(std::uint32_t acked, Instant now, Duration rtt);
  // Fast retransmit: the window is cut and the epoch starts over.
  void on_loss();
  // Retransmission timeout: like a loss, then one segment.
  void on_timeout();

  std::uint32_t cwnd() const { return static_cast<std::uint32_t>(cwnd_); }
  std::uint32_t ssthresh() const { return static_cast<std::uint32_t>(ssthresh_); }
  bool in_slow_start() const { return cwnd_ < ssthresh_; }
  double w_max() const { return w_max_; }  // bytes
  double k_seconds() const { return k_; }

 private:
  void cut();

  double mss_;
  double cwnd_;
  double ssthresh_;
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  std::optional<Instant> epoch_;
};

}  // namespace vexo::engine::netstack
