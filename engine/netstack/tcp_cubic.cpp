#include "engine/netstack/tcp_cubic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexo::engine::netstack {

namespace {
constexpr double kInfinity = std::numeric_limits<double>::max();
// Reno's increase per RTT in the Reno-friendly region, in segments
// (RFC 9438 section 4.3): 3·(1 − β)/(1 + β).
constexpr double kAlpha = 3 * (1 - TcpCubic::kBeta) / (1 + TcpCubic::kBeta);
}  // namespace

TcpCubic::TcpCubic(std::uint32_t mss) : mss_(mss), cwnd_(double(mss) * kInitialSegments), ssthresh_(kInfinity) {}

void TcpCubic::set_mss(std::uint32_t mss) { *this = TcpCubic(mss); }

void TcpCubic::on_ack(std::uint32_t acked, Instant now, Duration rtt) {
  if (acked == 0) return;
  if (cwnd_ < ssthresh_) {
    // Slow start by every byte acknowledged: a receiver that handles
    // packets in batches acknowledges many segments at once, and limiting
    // the increase per ACK (RFC 3465's L) would slow the start down.
    cwnd_ += acked;
    if (cwnd_ <= ssthresh_) return;
    acked = static_cast<std::uint32_t>(cwnd_ - ssthresh_);
    cwnd_ = ssthresh_;
  }
  if (!epoch_) {
    epoch_ = now;
    w_est_ = cwnd_;
    if (cwnd_ < w_max_) {
      k_ = std::cbrt((w_max_ - cwnd_) / mss_ / kC);
    } else {
      k_ = 0;
      w_max_ = cwnd_;
    }
  }
  const auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  const auto w_cubic = [&](double t) { return (kC * (t - k_) * (t - k_) * (t - k_)) * mss_ + w_max_; };
  const double t = seconds(now - *epoch_);
  const double target = std::clamp(w_cubic(t + seconds(rtt)), cwnd_, 1.5 * cwnd_);
  // Reno's estimate grows α segments per window acknowledged, 1 once past W_max.
  const double alpha = w_est_ >= w_max_ ? 1.0 : kAlpha;
  w_est_ += alpha * mss_ * acked / cwnd_;
  if (w_cubic(t) < w_est_) {
    cwnd_ = std::max(cwnd_, w_est_);
  } else {
    cwnd_ += (target - cwnd_) * acked / cwnd_;
  }
}

void TcpCubic::cut() {
  epoch_.reset();
  // Fast convergence: a flow whose window peaked lower than last time
  // leaves room for newer flows.
  w_max_ = cwnd_ < w_max_ ? cwnd_ * (1 + kBeta) / 2 : cwnd_;
  ssthresh_ = std::max(cwnd_ * kBeta, 2 * mss_);
}

void TcpCubic::on_loss() {
  cut();
  cwnd_ = ssthresh_;
}

void TcpCubic::on_timeout() {
  cut();
  cwnd_ = mss_;
}

}  // namespace vexo::engine::netstack
