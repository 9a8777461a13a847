#pragma once
// WaitPoints: how tasks wait for a change of state that its owner guards
// with a mutex, when the waiting tasks and the changing ones run on
// different strands. An asio timer may be used on one strand only, so each
// executor that waits has a timer of its own: its tasks wait on it there,
// and a change hands the cancel of every armed timer to that timer's own
// executor (at once when the changing task already runs there). A woken
// task checks the state again, so a late or extra wake-up is harmless.
// Every waiting executor must be a strand (or a single-threaded context):
// a wake-up dispatched to a pool's plain executor can run before the
// waiter's async_wait and be lost, and two waiters there would share one
// timer across threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace vexo::engine::stream {

class WaitPoints {
 public:
  using Timer = boost::asio::steady_timer;

  // The timers taken from armed points; run() once the owner's mutex is
  // released.
  class Wakeups {
   public:
    void run() {
      for (auto& [executor, timer] : points_) {
        boost::asio::dispatch(executor, [t = std::move(timer)] { t->cancel(); });
      }
      points_.clear();
    }
    bool empty() const { return points_.empty(); }

   private:
    friend class WaitPoints;
    boost::container::small_vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<Timer>>, 2> points_;
  };

  WaitPoints() = default;
  // With the timer of `executor`, where the waiters usually run, made up front.
  explicit WaitPoints(const boost::asio::any_io_executor& executor) { points_.push_back(Point::make(executor)); }
  WaitPoints(const WaitPoints&) = delete;
  WaitPoints& operator=(const WaitPoints&) = delete;

  // With the owner's mutex held: the timer a task of `executor` waits on,
  // armed for the next take().
  std::shared_ptr<Timer> arm(const boost::asio::any_io_executor& executor) {
    auto it = std::find_if(points_.begin(), points_.end(), [&](const Point& p) { return p.executor == executor; });
    if (it == points_.end()) {
      // Executors that waited once and are gone leave their points behind;
      // those nobody waits on are dropped before the list grows.
      if (points_.size() >= 4) {
        points_.erase(std::remove_if(points_.begin(), points_.end(),
                                     [](const Point& p) { return !p.armed && p.timer.use_count() == 1; }),
                      points_.end());
      }
      points_.push_back(Point::make(executor));
      it = points_.end() - 1;
    }
    it->armed = true;
    return it->timer;
  }

  // With the owner's mutex held: every armed timer, disarmed.
  Wakeups take() {
    Wakeups out;
    for (auto& p : points_) {
      if (!p.armed) continue;
      p.armed = false;
      out.points_.emplace_back(p.executor, p.timer);
    }
    return out;
  }

 private:
  struct Point {
    static Point make(const boost::asio::any_io_executor& executor) {
      return Point{executor, std::make_shared<Timer>(executor, Timer::time_point::max()), false};
    }
    boost::asio::any_io_executor executor;
    std::shared_ptr<Timer> timer;
    bool armed = false;
  };
  boost::container::small_vector<Point, 2> points_;
};

// Completes once `ready()` holds; `ready` is called with `mutex` locked.
// A cancelled task's next wait throws operation_aborted, which ends it.
template <typename Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mutex, WaitPoints& points, Ready ready) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WaitPoints::Timer> timer;
    {
      std::lock_guard lock(mutex);
      if (!ready()) timer = points.arm(executor);
    }
    if (!timer) break;
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace vexo::engine::stream
