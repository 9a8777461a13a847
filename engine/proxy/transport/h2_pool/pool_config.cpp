#include "engine/proxy/transport/h2_pool/pool_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace vexo::engine::proxy::transport::h2_pool {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::uint64_t pick_in_range(UintRange range, const RandomSource& random) {
  const std::uint64_t low = std::min(range.from, range.to);
  const std::uint64_t high = std::max(range.from, range.to);
  if (high - low < 2) return low;
  return random_below(random, low, high);
}

H2PoolConfig H2PoolConfig::grpc() {
  H2PoolConfig c;
  c.receive_timeout = seconds(20);
  c.request_probe_interval = seconds(60);
  c.probe_interval = seconds(300);
  c.keepalive = std::nullopt;
  c.idle_timeout = std::nullopt;
  c.max_concurrency = 0;
  c.max_connections = 0;
  c.reuse_times = {0, 0};
  c.request_times = {600, 900};
  c.reusable_secs = {1800, 3000};
  c.graceful_rotation = true;
  return c;
}

H2PoolConfig H2PoolConfig::xhttp(const XhttpPoolLimits& limits) {
  H2PoolConfig c;
  if (limits.keepalive_period_secs >= 0) {
    const std::int64_t period = limits.keepalive_period_secs == 0 ? 45 : limits.keepalive_period_secs;
    c.keepalive = seconds(period);
    c.receive_timeout = seconds(period + 20);
  } else {
    c.keepalive = std::nullopt;
    c.receive_timeout = seconds(20);
  }
  c.request_probe_interval = seconds(15);
  c.probe_interval = milliseconds(0);
  c.idle_timeout = seconds(300);
  c.max_concurrency = limits.max_concurrency;
  c.max_connections = limits.max_connections;
  c.reuse_times = limits.reuse_times;
  c.request_times = limits.request_times;
  c.reusable_secs = limits.reusable_secs;
  c.graceful_rotation = false;
  return c;
}

std::string next_pool_label(PoolKind kind) {
  static std::atomic<std::uint64_t> grpc{1};
  static std::atomic<std::uint64_t> xhttp{1};
  if (kind == PoolKind::Grpc) return fmt::format("grpc pool #{}", grpc.fetch_add(1, std::memory_order_relaxed));
  return fmt::format("xhttp pool #{}", xhttp.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace vexo::engine::proxy::transport::h2_pool
