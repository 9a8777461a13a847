#pragma once
// The driver of one pooled HTTP/2 connection: keeps its I/O going, watches
// it for silence with PINGs (suspending it, retiring it, closing it),
// sends keepalive PINGs, answers probe requests, logs how the connection
// ended, and drops the connection from its entry once it is retired and
// idle. Its timers are alarms of the pool's clock.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2_pool/liveness.hpp"
#include "engine/proxy/transport/h2_pool/pool_config.hpp"
#include "engine/proxy/transport/stream_transport.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

class H2Pool;

inline constexpr std::uint64_t kSilenceAfterSendMs = 5000;
inline constexpr std::uint64_t kPingAnswerMs = 20000;
inline constexpr std::uint64_t kSilenceWatchMs = 60000;

struct DriverStart {
  std::weak_ptr<H2Pool> pool;
  PoolKey key;
  std::uint64_t id = 0;
  h2::H2ClientConnectionPtr connection;
  LivenessPtr liveness;
  // The alarm the liveness wakes; its executor is the driver's.
  std::shared_ptr<PoolAlarm> alarm;
  // Copies, for a driver that outlives its pool.
  std::string label;
  H2PoolConfig config;
  std::shared_ptr<std::atomic<std::size_t>> live;
};

// Spawns the driver on the alarm's executor, watched by watch_pool_driver.
void spawn_driver(DriverStart start);

// The completion of a driver task: "{}: connection #{} lost its driver to a
// panic" (WARN) when it ended by an exception.
void watch_pool_driver(const std::string& label, std::uint64_t id, std::exception_ptr failure);

}  // namespace vexo::engine::proxy::transport::h2_pool
