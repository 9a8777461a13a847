/*
 * Runs the loop that calls the manager's tick_rates once per window. start_rate_ticker spawns
 * run_rate_ticker detached on the given executor, and new_statistics_manager creates a manager and
 * starts its ticker in one step. The loop ticks first and waits afterwards, and it ends when the
 * manager is gone or the timer wait fails.
 */
#include "engine/app/dispatcher/rate_ticker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::dispatcher {

namespace {

// Both parameters are taken by value because the detached coroutine outlives the call that spawned
// it.
boost::asio::awaitable<void> run_rate_ticker(std::weak_ptr<StatisticsManager> weak, TickWait wait) {
  std::optional<boost::asio::steady_timer> timer;
  if (!wait) {
    // Deadlines step by whole seconds, so a late wake-up does not shift
    // the windows that follow.
    timer.emplace(co_await boost::asio::this_coro::executor);
    timer->expires_at(std::chrono::steady_clock::now());
  }
  for (;;) {
    {
      // The strong reference must end with this block: held across the wait, it would keep the
      // manager alive for good.
      auto manager = weak.lock();
      if (!manager) co_return;
      manager->tick_rates();
    }
    if (wait) {
      co_await wait();
    } else {
      // Steps from the old deadline, not from now: a wake-up at 1.3 s still sets the next one for
      // 2.0 s.
      timer->expires_at(timer->expiry() + std::chrono::seconds(1));
      auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }
}

}  // namespace

void start_rate_ticker(const StatisticsManagerPtr& manager, const boost::asio::any_io_executor& executor,
                       TickWait wait) {
  boost::asio::co_spawn(executor, run_rate_ticker(manager, std::move(wait)), boost::asio::detached);
}

StatisticsManagerPtr new_statistics_manager(const boost::asio::any_io_executor& executor,
                                            StatisticsManager::Options options, TickWait wait) {
  auto manager = StatisticsManager::create(std::move(options));
  start_rate_ticker(manager, executor, std::move(wait));
  return manager;
}

}  // namespace vexo::engine::dispatcher
