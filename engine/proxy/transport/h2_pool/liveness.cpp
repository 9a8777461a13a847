#include "engine/proxy/transport/h2_pool/liveness.hpp"

#include <boost/asio/this_coro.hpp>

namespace vexo::engine::proxy::transport::h2_pool {

namespace asio = boost::asio;

void ProbeSlot::answer(std::optional<std::uint64_t> pong_at) {
  std::shared_ptr<PoolAlarm> waiter;
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = pong_at;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->wake();
}

std::optional<std::optional<std::uint64_t>> ProbeSlot::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

ConnectionLiveness::ConnectionLiveness(std::shared_ptr<PoolClock> clock, std::shared_ptr<PoolAlarm> driver)
    : clock_(std::move(clock)), driver_(std::move(driver)) {
  const std::uint64_t now = clock_->now_ms();
  last_receive.store(now);
  last_use.store(now);
}

void ConnectionLiveness::note_receive() {
  last_receive.store(now(), std::memory_order_release);
  first_unanswered_send.store(0, std::memory_order_release);
  if (awaiting_reply.load(std::memory_order_acquire)) wake_driver();
}

void ConnectionLiveness::note_send() {
  // Only the first send after a receive starts the silence count, and only
  // that one needs the driver's attention.
  if (first_unanswered_send.load(std::memory_order_acquire) != 0) return;
  std::uint64_t expected = 0;
  if (first_unanswered_send.compare_exchange_strong(expected, now() + 1, std::memory_order_acq_rel)) wake_driver();
}

void ConnectionLiveness::note_pong() {
  pongs.fetch_add(1, std::memory_order_acq_rel);
  wake_driver();
}

void ConnectionLiveness::note_ping_sent(std::uint64_t at) {
  std::uint64_t expected = 0;
  first_unanswered_send.compare_exchange_strong(expected, at + 1, std::memory_order_acq_rel);
}

void ConnectionLiveness::stream_taken(std::uint64_t at) {
  active.fetch_add(1, std::memory_order_acq_rel);
  last_use.store(at, std::memory_order_release);
}

void ConnectionLiveness::stream_ended() {
  last_use.store(now(), std::memory_order_release);
  active.fetch_sub(1, std::memory_order_acq_rel);
  // The driver drops a retired connection once its last stream is gone.
  wake_driver();
}

void ConnectionLiveness::wake_driver() const {
  if (driver_) driver_->wake();
}

bool ConnectionLiveness::queue_probe(ProbeSlotPtr slot) {
  {
    std::lock_guard lock(probes_mutex_);
    if (!probes_closed_) {
      probes_.push_back(std::move(slot));
      return true;
    }
  }
  return false;
}

std::vector<ProbeSlotPtr> ConnectionLiveness::take_probes() {
  std::lock_guard lock(probes_mutex_);
  return std::exchange(probes_, {});
}

void ConnectionLiveness::close_probes() {
  std::vector<ProbeSlotPtr> left;
  {
    std::lock_guard lock(probes_mutex_);
    probes_closed_ = true;
    left = std::exchange(probes_, {});
  }
  for (auto& slot : left) slot->answer(std::nullopt);
}

ActiveStream& ActiveStream::operator=(ActiveStream&& other) noexcept {
  if (this != &other) {
    release();
    liveness_ = std::move(other.liveness_);
  }
  return *this;
}

void ActiveStream::release() {
  if (auto liveness = std::exchange(liveness_, nullptr)) liveness->stream_ended();
}

asio::awaitable<std::optional<std::uint64_t>> probe_connection(const ProbeHandle& handle) {
  LivenessPtr liveness = handle.liveness();
  if (!liveness || liveness->closed.load(std::memory_order_acquire)) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto alarm = liveness->clock().make_alarm(executor);
  auto slot = std::make_shared<ProbeSlot>(alarm);
  if (!liveness->queue_probe(slot)) co_return std::nullopt;
  liveness->wake_driver();
  const std::uint64_t deadline = liveness->now() + kProbeWaitMs;
  for (;;) {
    if (auto answered = slot->answer()) co_return *answered;
    if (liveness->now() >= deadline) co_return std::nullopt;
    co_await alarm->wait(deadline);
  }
}

}  // namespace vexo::engine::proxy::transport::h2_pool
