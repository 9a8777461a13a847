#pragma once
// What a pool is told at creation: its limits and timings, as the gRPC and
// XHTTP transports fill them, and the labels the pools log under.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/proxy/transport/h2_pool/pool_clock.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

// A range of two unsigned 32-bit values, in either order (XMUX ranges).
struct UintRange {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool operator==(const UintRange&) const = default;
};

// One number of a range: the smaller end when the ends differ by less than
// 2 (1-2 gives 1, 3-3 gives 3), else uniform from the smaller end included
// to the larger one excluded (600-900 gives 600 to 899).
std::uint64_t pick_in_range(UintRange range, const RandomSource& random);

// The XMUX numbers an XHTTP pool is built from (the transport reads them).
struct XhttpPoolLimits {
  std::int64_t keepalive_period_secs = 0;  // hKeepAlivePeriod: 0 = 45 s, negative = none
  std::uint64_t max_concurrency = 0;       // already picked from its range
  std::uint64_t max_connections = 0;       // already picked from its range
  UintRange reuse_times{0, 0};             // cMaxReuseTimes
  UintRange request_times{600, 900};       // hMaxRequestTimes
  UintRange reusable_secs{1800, 3000};     // hMaxReusableSecs
};

struct H2PoolConfig {
  // Receive silence after which the sweep gives a connection no new streams.
  std::chrono::milliseconds receive_timeout{20000};
  // Least time between two PINGs sent for probe requests.
  std::chrono::milliseconds request_probe_interval{60000};
  // Least time between two silence PINGs of one connection; 0 = no limit.
  std::chrono::milliseconds probe_interval{300000};
  // Receive silence after which a keepalive PING goes out; none = never.
  std::optional<std::chrono::milliseconds> keepalive;
  // A connection without streams and without use this long is retired.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Streams per connection before another is used; 0 = the server's limit.
  std::uint64_t max_concurrency = 0;
  // Usable connections the pool dials towards in the background; 0 = none.
  std::uint64_t max_connections = 0;
  // Per-connection stream budgets; 0 = none.
  UintRange reuse_times{0, 0};
  UintRange request_times{0, 0};
  // Seconds during which a connection takes new streams; 0 = unlimited.
  UintRange reusable_secs{0, 0};
  // A spent connection keeps taking streams until its replacement is up.
  bool graceful_rotation = false;

  // The gRPC transport's pool.
  static H2PoolConfig grpc();
  // The XHTTP transport's pool.
  static H2PoolConfig xhttp(const XhttpPoolLimits& limits);
};

enum class PoolKind : std::uint8_t { Grpc, Xhttp };

// "grpc pool #{}" / "xhttp pool #{}", numbered per kind from 1 for the
// whole process.
std::string next_pool_label(PoolKind kind);

}  // namespace vexo::engine::proxy::transport::h2_pool
