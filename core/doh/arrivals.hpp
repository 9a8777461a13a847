#pragma once
// Results of concurrent tasks in the order they finish: the lookups that
// race several servers start one task per server (and a timer as one more
// task) and take the results as they come. When the Arrivals goes, the
// tasks still running are cancelled and their results dropped.
//
// The tasks run on the executor given, which must be the waiter's own and
// must not run two handlers at once (one thread, or a strand):
// on_strand_of runs a coroutine on such an executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vexo::core::doh {

// `work` run on a strand of `executor` (the caller's): the lookups below it
// then never run two handlers at once, whatever pool the caller runs on.
template <typename T>
boost::asio::awaitable<T> on_strand_of(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(work), boost::asio::use_awaitable);
}

template <typename T>
class Arrivals {
 public:
  struct Arrival {
    std::size_t tag = 0;
    std::optional<T> value;  // none: the task ended by an exception
  };

  explicit Arrivals(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), shared_(std::make_shared<Shared>(executor_)) {}
  ~Arrivals() {
    shared_->stopped = true;
    shared_->channel.close();
    for (const auto& weak : shared_->runs) {
      if (auto run = weak.lock()) run->wake.cancel();
    }
  }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Starts `task` now; its result comes back from next() with `tag`.
  void start(std::size_t tag, std::function<boost::asio::awaitable<T>()> task) {
    namespace asio = boost::asio;
    ++started_;
    auto run = std::make_shared<Run>(executor_);
    shared_->runs.push_back(run);
    asio::co_spawn(
        executor_,
        [run, task = std::move(task)]() -> asio::awaitable<void> {
          try {
            run->result.emplace(co_await task());
          } catch (...) {
            // Ended all the same: the waiter must not wait for it.
          }
          run->done = true;
          run->wake.cancel();
        },
        asio::bind_cancellation_slot(run->cancel.slot(), asio::detached));
    // The task's result goes to the waiter, unless the waiter goes first:
    // then the task is cancelled.
    asio::co_spawn(
        executor_,
        [shared = shared_, run, tag]() -> asio::awaitable<void> {
          while (!run->done && !shared->stopped) {
            co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (!run->done) {
            run->cancel.emit(asio::cancellation_type::terminal);
            co_return;
          }
          // Named, not temporaries: GCC 12 may destroy a temporary of a
          // co_await expression twice.
          Arrival arrival{tag, std::move(run->result)};
          const boost::system::error_code no_error;
          co_await shared->channel.async_send(no_error, std::move(arrival), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }

  // A task that gives `value` after `delay`.
  void start_timer(std::size_t tag, std::chrono::nanoseconds delay, T value) {
    start(tag, [delay, value = std::move(value)]() -> boost::asio::awaitable<T> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(delay);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return value;
    });
  }

  // The next result; none when every started task has ended, or when the
  // waiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<Arrival>> next() {
    namespace asio = boost::asio;
    while (finished_ < started_) {
      auto [ec, arrival] = co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      ++finished_;
      if (arrival.value) co_return std::move(arrival);
    }
    co_return std::nullopt;
  }

 private:
  struct Run {
    explicit Run(const boost::asio::any_io_executor& executor) : wake(executor) {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    boost::asio::steady_timer wake;  // cancelled when the task ends or the waiter goes
    boost::asio::cancellation_signal cancel;
    std::optional<T> result;
    bool done = false;
  };
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, Arrival)>;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& executor) : channel(executor, kRoom) {}
    Channel channel;
    std::vector<std::weak_ptr<Run>> runs;
    bool stopped = false;
  };
  static constexpr std::size_t kRoom = 8;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
};

}  // namespace vexo::core::doh
