// The TCP socket's pure parts with numbers worked by hand: CUBIC's window
// (RFC 9438), the RTO estimator (RFC 6298) and the bounded range set behind
// SACK and reassembly.

#include "engine/netstack/tcp_cubic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/netstack/tcp_ranges.hpp"
#include "engine/netstack/tcp_rtt.hpp"

namespace vexo::engine::netstack {
namespace {

using namespace std::chrono_literals;
using Instant = TcpCubic::Instant;
constexpr std::uint32_t kMss = 1000;

// ACKs of one segment each, a window's worth per RTT, for `d`.
Instant ack_for(TcpCubic& cc, Instant t, std::chrono::milliseconds rtt, std::chrono::milliseconds d) {
  for (const Instant end = t + d; t < end;) {
    const std::uint32_t segments = std::max<std::uint32_t>(1, cc.cwnd() / kMss);
    for (std::uint32_t i = 0; i < segments; ++i) cc.on_ack(kMss, t, rtt);
    t += rtt;
  }
  return t;
}

TEST(TcpCubic, SlowStartDoublesPerRoundTripUntilALoss) {
  TcpCubic cc(kMss);
  EXPECT_EQ(cc.cwnd(), 10 * kMss);
  EXPECT_TRUE(cc.in_slow_start());
  ack_for(cc, Instant(1s), 100ms, 300ms);
  EXPECT_EQ(cc.cwnd(), 80 * kMss);
  cc.on_loss();
  EXPECT_EQ(cc.cwnd(), 56 * kMss);  // β = 0.7
  EXPECT_EQ(cc.ssthresh(), 56 * kMss);
  EXPECT_FALSE(cc.in_slow_start());
  EXPECT_DOUBLE_EQ(cc.w_max(), 80.0 * kMss);
}

TEST(TcpCubic, ConcaveToWmaxAtKThenConvex) {
  TcpCubic cc(kMss);
  ack_for(cc, Instant(1s), 100ms, 400ms);  // 160 segments
  ASSERT_EQ(cc.cwnd(), 160 * kMss);
  cc.on_loss();  // W_max 160, cwnd 112
  // K = cbrt((160 - 112) / 0.4) = cbrt(120) = 4.93 s.
  Instant t = Instant(10s);
  cc.on_ack(kMss, t, 100ms);
  EXPECT_NEAR(cc.k_seconds(), std::cbrt(120.0), 1e-3);
  t = ack_for(cc, t, 100ms, 2500ms);
  // Halfway to K the window is near W_cubic(2.5 s) = 0.4·(2.5 − 4.93)³ + 160 ≈ 154 (give or
  // take the RTT it looks ahead and the discrete ACKs).
  EXPECT_GT(cc.cwnd(), 150 * kMss);
  EXPECT_LT(cc.cwnd(), 159 * kMss);
  t = ack_for(cc, t, 100ms, 2500ms);
  EXPECT_NEAR(cc.cwnd(), 160.0 * kMss, 3.0 * kMss);  // the plateau at W_max
  ack_for(cc, t, 100ms, 5000ms);
  // 10 s after the epoch: W_cubic(10) = 0.4·(10 − 4.93)³ + 160 ≈ 212.
  EXPECT_NEAR(cc.cwnd(), 212.0 * kMss, 8.0 * kMss);
}

TEST(TcpCubic, RenoFriendlyRegionAtShortRoundTrips) {
  TcpCubic cc(kMss);
  ack_for(cc, Instant(1s), 1ms, 2ms);  // 40 segments
  cc.on_loss();                        // W_max 40, cwnd 28, K = cbrt(30) = 3.1 s
  ack_for(cc, Instant(2s), 1ms, 200ms);
  // Cubic alone would be near 28 still; Reno adds α = 3·0.3/1.7 ≈ 0.53
  // segments per RTT: 200 RTTs take it past W_max, where α becomes 1.
  EXPECT_GT(cc.cwnd(), 100 * kMss);
}

TEST(TcpCubic, FastConvergenceAndTimeout) {
  TcpCubic cc(kMss);
  ack_for(cc, Instant(1s), 100ms, 400ms);  // 160
  cc.on_loss();                            // 112, W_max 160
  cc.on_loss();                            // below W_max: W_max = 112·(1 + 0.7)/2
  EXPECT_DOUBLE_EQ(cc.w_max(), 112.0 * kMss * 0.85);
  EXPECT_NEAR(cc.cwnd(), 78.4 * kMss, 1.0);
  cc.on_timeout();
  EXPECT_EQ(cc.cwnd(), kMss);
  EXPECT_NEAR(cc.ssthresh(), 78.4 * 0.7 * kMss, 1.0);
  EXPECT_TRUE(cc.in_slow_start());
}

TEST(TcpRttEstimator, Rfc6298Arithmetic) {
  TcpRttEstimator rtt;
  EXPECT_EQ(rtt.rto(), 1s);
  rtt.sample(100ms);
  EXPECT_EQ(rtt.srtt(), 100ms);
  EXPECT_EQ(rtt.rttvar(), 50ms);
  EXPECT_EQ(rtt.rto(), 300ms);
  rtt.sample(200ms);
  // RTTVAR = ¾·50 + ¼·|100 − 200| = 62.5, SRTT = ⅞·100 + ⅛·200 = 112.5.
  EXPECT_EQ(rtt.rttvar(), 62500us);
  EXPECT_EQ(rtt.srtt(), 112500us);
  EXPECT_EQ(rtt.rto(), 362500us);
  for (int i = 0; i < 100; ++i) rtt.sample(2ms);
  EXPECT_EQ(rtt.rto(), 200ms);  // the floor
  for (int i = 0; i < 100; ++i) rtt.sample(90s);
  EXPECT_EQ(rtt.rto(), 60s);  // the ceiling
}

TEST(TcpRanges, MergeBoundAndDropAcrossTheWrap) {
  struct Step {
    std::uint32_t left, right;
    bool ok;
    std::vector<SackBlock> after;
  };
  const std::uint32_t w = 0xFFFFFF00u;  // ranges that cross 2^32
  TcpRanges<3> r;
  for (const Step& s : std::vector<Step>{
           {w + 100, w + 200, true, {{w + 100, w + 200}}},
           {w + 300, w + 400, true, {{w + 100, w + 200}, {w + 300, w + 400}}},
           {w, w + 50, true, {{w, w + 50}, {w + 100, w + 200}, {w + 300, w + 400}}},
           {w + 500, w + 600, false, {{w, w + 50}, {w + 100, w + 200}, {w + 300, w + 400}}},  // a fourth: refused
           {w + 200, w + 300, true, {{w, w + 50}, {w + 100, w + 400}}},                       // touches both
           {w + 40, w + 120, true, {{w, w + 400}}},
       }) {
    EXPECT_EQ(r.insert(s.left, s.right), s.ok);
    EXPECT_EQ(std::vector<SackBlock>(r.ranges().begin(), r.ranges().end()), s.after);
  }
  EXPECT_EQ(r.covered(w + 350, w + 1000), 50u);
  r.drop_below(w + 300);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.ranges()[0], (SackBlock{w + 300, w + 400}));
  EXPECT_NE(r.find(w + 399), nullptr);
  EXPECT_EQ(r.find(w + 400), nullptr);
  r.drop_below(w + 400);
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace vexo::engine::netstack
