#pragma once
// Test support for the proxy manager's users: waiting for records that
// background checks write, and reading a name's test count.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "engine/services/proxy_manager/proxy_manager.hpp"

namespace vexo::engine::proxy_manager::test {

// Polls `done` on the executor's clock; the caller's run() bounds the wait.
inline boost::asio::awaitable<bool> until(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Runs `io` until nothing is left on it (10 s at most); false when work
// remains, such as a task that outlived its owner.
inline bool runs_out(boost::asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(10));
  return io.stopped();
}

// Finished tests of `name`; 0 without a record.
inline std::uint64_t tests_of(const ProxyManager& manager, const std::string& name) {
  auto entry = manager.liveness_snapshot({name})[0];
  return entry ? entry->tests : 0;
}

}  // namespace vexo::engine::proxy_manager::test
