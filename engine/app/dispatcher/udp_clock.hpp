#pragma once
// The clock and timers UDP dispatch and the TCP relay's limits run on,
// injectable so that tests can step time by hand instead of sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>

namespace boost::asio {
class any_io_executor;
}

namespace vexo::engine::dispatcher {

class UdpClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~UdpClock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `deadline`, or early when the awaiting
  // operation is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};
using UdpClockPtr = std::shared_ptr<UdpClock>;

// std::chrono::steady_clock with asio timers.
UdpClockPtr steady_udp_clock();

// Time moves only through advance(); sleepers whose deadline is reached
// wake at the next turn of their executor. Single-threaded: call advance()
// on the thread that runs the sleepers.
class ManualUdpClock final : public UdpClock {
 public:
  explicit ManualUdpClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override { return now_; }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  void advance(std::chrono::steady_clock::duration by);
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper;
  time_point now_;
  std::list<Sleeper*> sleepers_;
};

}  // namespace vexo::engine::dispatcher
