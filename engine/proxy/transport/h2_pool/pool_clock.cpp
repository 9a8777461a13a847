#include "engine/proxy/transport/h2_pool/pool_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>

namespace vexo::engine::proxy::transport::h2_pool {

namespace asio = boost::asio;

std::shared_ptr<PoolAlarm> PoolClock::make_alarm(const asio::any_io_executor& executor) {
  return std::make_shared<PoolAlarm>(executor, shared_from_this());
}

namespace {

class SteadyPoolClock final : public PoolClock {
 public:
  std::uint64_t now_ms() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count());
  }
  std::chrono::steady_clock::time_point steady_at(std::uint64_t at) const override {
    return origin_ + std::chrono::milliseconds(at);
  }

 private:
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<PoolClock> make_steady_pool_clock() { return std::make_shared<SteadyPoolClock>(); }

PoolAlarm::PoolAlarm(asio::any_io_executor executor, std::shared_ptr<const PoolClock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)), timer_(executor_) {}

void PoolAlarm::wake() {
  woken_.store(true, std::memory_order_release);
  // The timer belongs to its executor: the cancel runs there, never in the
  // caller (which may hold a lock).
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_.cancel();
  });
}

asio::awaitable<void> PoolAlarm::wait(std::uint64_t until) {
  if (woken_.exchange(false, std::memory_order_acq_rel)) co_return;
  timer_.expires_at(until == kNoDeadline ? std::chrono::steady_clock::time_point::max() : clock_->steady_at(until));
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> PoolAlarm::sleep_until(std::uint64_t at) {
  while (clock_->now_ms() < at) co_await wait(at);
}

RandomSource make_random_source() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [engine, mutex] {
    std::lock_guard lock(*mutex);
    return (*engine)();
  };
}

std::uint64_t random_below(const RandomSource& random, std::uint64_t low, std::uint64_t high) {
  if (high <= low) return low;
  return low + random() % (high - low);
}

double random_unit(const RandomSource& random) { return static_cast<double>(random() >> 11) * 0x1.0p-53; }

}  // namespace vexo::engine::proxy::transport::h2_pool
