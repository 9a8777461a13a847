#pragma once
// The pool's clock: milliseconds since the pool was made, and alarms that
// wait on it. Every timer of the pool, its dials and its connection drivers
// waits through an alarm, so a test's clock that moves only when told runs
// them all without waiting real time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vexo::engine::proxy::transport::h2_pool {

class PoolAlarm;

inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;

class PoolClock : public std::enable_shared_from_this<PoolClock> {
 public:
  virtual ~PoolClock() = default;
  // Milliseconds since the clock was made; any thread.
  virtual std::uint64_t now_ms() const = 0;
  // The steady instant at which pool instant `at` falls; time_point::max()
  // for a clock that wakes its alarms itself as it moves.
  virtual std::chrono::steady_clock::time_point steady_at(std::uint64_t at) const = 0;
  // An alarm whose waits run on `executor` (a strand or a one-thread context).
  virtual std::shared_ptr<PoolAlarm> make_alarm(const boost::asio::any_io_executor& executor);
};

// The steady clock, counted from the moment it was made.
std::shared_ptr<PoolClock> make_steady_pool_clock();

// One waiter at a time, on its executor; wake() from anywhere. A wake that
// comes while nobody waits ends the next wait at once, so none is lost;
// waiters check their state again after every wait.
class PoolAlarm : public std::enable_shared_from_this<PoolAlarm> {
 public:
  PoolAlarm(boost::asio::any_io_executor executor, std::shared_ptr<const PoolClock> clock);
  PoolAlarm(const PoolAlarm&) = delete;
  PoolAlarm& operator=(const PoolAlarm&) = delete;

  void wake();
  // Until pool instant `until` (kNoDeadline: until woken), a wake or a
  // cancel.
  boost::asio::awaitable<void> wait(std::uint64_t until);
  // Until the clock reaches `at`.
  boost::asio::awaitable<void> sleep_until(std::uint64_t at);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const PoolClock& clock() const { return *clock_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const PoolClock> clock_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

// Milliseconds from `then` to `now`; 0 when `then` is later (a stamp
// written just after `now` was read).
inline std::uint64_t ms_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Uniform random 64-bit numbers; the pool's draws (budgets, lifetimes,
// back-off) come from it.
using RandomSource = std::function<std::uint64_t()>;
RandomSource make_random_source();

// A whole number from [low, high) of `random`; low when high <= low.
std::uint64_t random_below(const RandomSource& random, std::uint64_t low, std::uint64_t high);
// A number from [0, 1).
double random_unit(const RandomSource& random);

}  // namespace vexo::engine::proxy::transport::h2_pool
