#pragma once
// AsyncQueue: a bounded queue between tasks, which may run on different
// strands of the runtime's pool (the two ends of a memory stream, the UDP
// relays). close() refuses new items but lets the receiver drain what is
// queued before it sees the end (the UDP relays need that when the last
// sender goes away; in-memory streams, to deliver what was written before a
// close). The items sit behind a mutex held only to move one in or out;
// waiting tasks wait on timers of their own executors (WaitPoints): Boost
// 1.81's experimental channels can free queued items twice.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/stream/wait_points.hpp"

namespace vexo::engine::stream {

template <typename T>
class AsyncQueue {
 public:
  // `ex`: where its tasks usually run (their wait point is made up front).
  AsyncQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), readers_(ex), writers_(ex) {}

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Whether a pop would complete at once (an item, or the end).
  bool ready() const {
    std::lock_guard lock(mutex_);
    return !items_.empty() || closed_;
  }

  // False when full or closed; the item is then left as it was.
  bool try_push(T& item) {
    WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = readers_.take();
    }
    wake.run();
    return true;
  }

  // The first item without waiting; none when empty (closed or not).
  std::optional<T> try_pop() {
    std::optional<T> item;
    WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = writers_.take();
    }
    wake.run();
    return item;
  }

  // Waits for room; false when the queue was closed.
  boost::asio::awaitable<bool> push(T item) {
    if (try_push(item)) co_return true;
    for (;;) {
      // A cancelled wait comes back here; the next wait then throws
      // operation_aborted, which ends the cancelled task.
      co_await wait_until(mutex_, writers_, [this] { return closed_ || items_.size() < capacity_; });
      if (try_push(item)) co_return true;
      if (!is_open()) co_return false;
    }
  }

  // Waits until a push would not wait, without pushing: for senders that
  // keep their item until try_push takes it. False when the queue was closed.
  boost::asio::awaitable<bool> wait_for_room() {
    co_await wait_until(mutex_, writers_, [this] { return closed_ || items_.size() < capacity_; });
    co_return is_open();
  }

  // Waits until a pop would not wait, without popping: for a reader that
  // waits on several queues at once and pops only from a ready one.
  boost::asio::awaitable<void> wait_readable() {
    co_await wait_until(mutex_, readers_, [this] { return !items_.empty() || closed_; });
  }

  // The next item; none once closed and drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::optional<T> item;
      WaitPoints::Wakeups wake;
      bool ended = false;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          item.emplace(std::move(items_.front()));
          items_.pop_front();
          wake = writers_.take();
        } else {
          ended = closed_;
        }
      }
      if (item) {
        wake.run();
        co_return item;
      }
      if (ended) co_return std::nullopt;
      co_await wait_until(mutex_, readers_, [this] { return !items_.empty() || closed_; });
    }
  }

  void close() {
    WaitPoints::Wakeups readers;
    WaitPoints::Wakeups writers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      readers = readers_.take();
      writers = writers_.take();
    }
    readers.run();
    writers.run();
  }

 private:
  const std::size_t capacity_;
  // Held only to move an item or look at the state, never across a wait.
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  WaitPoints readers_;
  WaitPoints writers_;
};

}  // namespace vexo::engine::stream
