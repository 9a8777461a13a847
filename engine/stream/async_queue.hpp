#pragma once
// AsyncQueue: a bounded queue between tasks of one executor (one thread).
// close() refuses new items but lets the receiver drain what is queued
// before it sees the end (the UDP relays need that when the last
// sender goes away; in-memory streams, to deliver what was written before a
// close). Built on timers: Boost 1.81's experimental channels can free queued
// items twice.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace vexo::engine::stream {

template <typename T>
class AsyncQueue {
 public:
  AsyncQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity),
        readable_(ex, boost::asio::steady_timer::time_point::max()),
        writable_(ex, boost::asio::steady_timer::time_point::max()) {}

  bool is_open() const { return !closed_; }
  std::size_t size() const { return items_.size(); }

  // False when full or closed; the item is then left as it was.
  bool try_push(T& item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    readable_.cancel();
    return true;
  }

  // Waits for room; false when the queue was closed.
  boost::asio::awaitable<bool> push(T item) {
    while (!closed_ && items_.size() >= capacity_) {
      // A cancelled wait comes back here; the next wait then throws
      // operation_aborted, which ends the cancelled task.
      auto [ec] = co_await writable_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    co_return try_push(item);
  }

  // The next item; none once closed and drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    while (items_.empty() && !closed_) {
      auto [ec] = co_await readable_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    if (items_.empty()) co_return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    writable_.cancel();
    co_return item;
  }

  void close() {
    closed_ = true;
    readable_.cancel();
    writable_.cancel();
  }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  boost::asio::steady_timer readable_;
  boost::asio::steady_timer writable_;
};

}  // namespace vexo::engine::stream
