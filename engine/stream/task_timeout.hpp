#pragma once
// Bounds a piece of work that may never answer (a stalled server, a
// silent outbound): the work runs as a task of its own and the caller
// waits for it at most `limit`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vexo::engine::stream {

// The task's result, or none when the time ran out (the task is then asked
// to stop and its late result is dropped).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::function<boost::asio::awaitable<T>()> task,
                                                      std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<T> result;
    asio::cancellation_signal cancel;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->timer.expires_after(limit);
  asio::co_spawn(
      ex,
      [state, task = std::move(task)]() -> asio::awaitable<void> {
        auto r = co_await task();
        state->result.emplace(std::move(r));
        // A task that ended before the wait began must not leave the wait
        // running to the limit: an expiry in the past ends it either way.
        state->timer.expires_at(std::chrono::steady_clock::time_point::min());
      },
      asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  if (!state->result) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->result) co_return std::move(state->result);
  state->cancel.emit(asio::cancellation_type::terminal);
  co_return std::nullopt;
}

}  // namespace vexo::engine::stream
