#pragma once
// The once-a-second task that turns the bytes of the window just ended into
// the manager's rates. It holds the manager weakly and ends with it (or
// with its executor's context).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "engine/app/dispatcher/statistics_manager.hpp"

namespace vexo::engine::dispatcher {

// Completes at the next tick. Empty: every whole second after the start,
// on a steady clock.
using TickWait = std::function<boost::asio::awaitable<void>()>;

// Spawns the ticker on `executor`; its first tick is immediate.
void start_rate_ticker(const StatisticsManagerPtr& manager, const boost::asio::any_io_executor& executor,
                       TickWait wait = {});

// A manager with empty tables and zero counters whose ticker runs on
// `executor`.
StatisticsManagerPtr new_statistics_manager(const boost::asio::any_io_executor& executor,
                                            StatisticsManager::Options options = {}, TickWait wait = {});

}  // namespace vexo::engine::dispatcher
