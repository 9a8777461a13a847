#pragma once
// ConnectionLiveness: what the pool, a connection's driver and its streams
// share about one pooled HTTP/2 connection. Stream I/O and the connection's
// hooks write it without locks; the driver and the pool's sweep read it.
// Only the probe queue has a (short) lock of its own.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/proxy/transport/h2_pool/pool_clock.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

// One probe request's answer: the pool instant at which a PONG answered it,
// or nothing. Answered once; later answers are ignored.
class ProbeSlot {
 public:
  explicit ProbeSlot(std::shared_ptr<PoolAlarm> waiter) : waiter_(std::move(waiter)) {}
  void answer(std::optional<std::uint64_t> pong_at);
  // Set once answered.
  std::optional<std::optional<std::uint64_t>> answer() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::optional<std::uint64_t>> answer_;
  std::shared_ptr<PoolAlarm> waiter_;
};
using ProbeSlotPtr = std::shared_ptr<ProbeSlot>;

class ConnectionLiveness {
 public:
  // `driver` is the alarm the connection's driver waits on.
  ConnectionLiveness(std::shared_ptr<PoolClock> clock, std::shared_ptr<PoolAlarm> driver);
  ConnectionLiveness(const ConnectionLiveness&) = delete;
  ConnectionLiveness& operator=(const ConnectionLiveness&) = delete;

  PoolClock& clock() const { return *clock_; }
  std::uint64_t now() const { return clock_->now_ms(); }

  // From the connection's hooks (its own strand): anything arrived, frames
  // went out, a PING was answered.
  void note_receive();
  void note_send();
  void note_pong();
  // The driver sets first-unanswered-send itself for its PINGs.
  void note_ping_sent(std::uint64_t now);

  // A stream was taken (under the pool's lock) / ended (ActiveStream).
  void stream_taken(std::uint64_t now);
  void stream_ended();

  void wake_driver() const;

  // Queues a probe request for the driver; false once the queue is closed.
  bool queue_probe(ProbeSlotPtr slot);
  std::vector<ProbeSlotPtr> take_probes();
  // Answers every queued request with nothing and refuses new ones.
  void close_probes();

  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> last_receive;
  // Pool milliseconds + 1 of the first send after the last receive; 0 when
  // nothing is outstanding.
  std::atomic<std::uint64_t> first_unanswered_send{0};
  std::atomic<std::uint64_t> last_use;
  // PONGs not yet seen by the driver.
  std::atomic<std::uint32_t> pongs{0};
  std::atomic<bool> closed{false};
  // The driver waits for a reply: a receive wakes it.
  std::atomic<bool> awaiting_reply{false};
  // No new streams until the connection answers a PING.
  std::atomic<bool> suspended{false};

 private:
  std::shared_ptr<PoolClock> clock_;
  std::shared_ptr<PoolAlarm> driver_;
  std::mutex probes_mutex_;
  std::vector<ProbeSlotPtr> probes_;
  bool probes_closed_ = false;
};
using LivenessPtr = std::shared_ptr<ConnectionLiveness>;

// Held by a stream for as long as it runs on a pooled connection: dropping
// it ends the stream's count (and marks the connection's last use).
class ActiveStream {
 public:
  ActiveStream() = default;
  // Takes over one count that take_stream added.
  explicit ActiveStream(LivenessPtr liveness) : liveness_(std::move(liveness)) {}
  ActiveStream(ActiveStream&& other) noexcept : liveness_(std::move(other.liveness_)) {}
  ActiveStream& operator=(ActiveStream&& other) noexcept;
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;
  ~ActiveStream() { release(); }
  void release();
  explicit operator bool() const { return liveness_ != nullptr; }

 private:
  LivenessPtr liveness_;
};

// A pooled connection's probe, as a stream carries it (in ChainedStream's
// shared handle): probe_connection asks its driver for a PONG.
class ProbeHandle final : public stream::StreamHandle {
 public:
  explicit ProbeHandle(LivenessPtr liveness) : liveness_(std::move(liveness)) {}
  const LivenessPtr& liveness() const { return liveness_; }

 private:
  LivenessPtr liveness_;
};

inline constexpr std::uint64_t kProbeWaitMs = 30000;

// Queues a probe request on the handle's connection and waits at most 30 s
// of the pool's clock: the instant a PONG answered it, or nothing (not in
// time, the connection gone, or the driver had no PING to give it).
boost::asio::awaitable<std::optional<std::uint64_t>> probe_connection(const ProbeHandle& handle);

}  // namespace vexo::engine::proxy::transport::h2_pool
