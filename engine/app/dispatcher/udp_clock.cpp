/*
 * Provides the two clocks behind UdpClock: one on asio steady timers, and one whose time stands
 * still until advance() moves it and wakes the sleepers that are due.
 */
#include "engine/app/dispatcher/udp_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::dispatcher {

namespace {

class SteadyUdpClock final : public UdpClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // as_tuple makes a cancelled wait return normally instead of throwing.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

}  // namespace

UdpClockPtr steady_udp_clock() { return std::make_shared<SteadyUdpClock>(); }

struct ManualUdpClock::Sleeper {
  time_point deadline;
  boost::asio::steady_timer* timer;
};

boost::asio::awaitable<void> ManualUdpClock::sleep_until(time_point deadline) {
  if (now_ >= deadline) co_return;
  // This timer does not expire by itself; a cancel() ends it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::steady_clock::time_point::max());
  // Lives in the coroutine frame while the list holds its address, so the entry is erased before
  // returning.
  Sleeper sleeper{deadline, &timer};
  auto it = sleepers_.insert(sleepers_.end(), &sleeper);
  // A wake by advance() and a cancellation from outside both end the wait.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  sleepers_.erase(it);
}

void ManualUdpClock::advance(std::chrono::steady_clock::duration by) {
  now_ += by;
  for (Sleeper* s : sleepers_) {
    // cancel() only queues the resumption, so no sleeper erases itself while this loop walks the
    // list.
    if (s->deadline <= now_) s->timer->cancel();
  }
}

}  // namespace vexo::engine::dispatcher
