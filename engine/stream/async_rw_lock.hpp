#pragma once
// AsyncRwLock: a read-write lock for tasks, held across suspension points.
// Readers share it, a writer holds it alone, and a waiting writer keeps new
// readers out so that a stream of queries cannot starve a change. The
// tasks may run on different strands: its counters sit behind a mutex held
// only to count, and waiting tasks wait on timers of their own executors
// (WaitPoints), woken to check again at every release.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/stream/wait_points.hpp"

namespace vexo::engine::stream {

class AsyncRwLock {
 public:
  // Releases its hold when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        write_ = other.write_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (auto* l = std::exchange(lock_, nullptr)) l->unlock(write_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
    AsyncRwLock* lock_ = nullptr;
    bool write_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> read() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && waiting_writers_ == 0) {
          ++readers_;
          break;
        }
      }
      co_await wait_until(mutex_, waiters_, [this] { return !writer_ && waiting_writers_ == 0; });
    }
    co_return Guard(this, false);
  }

  boost::asio::awaitable<Guard> write() {
    {
      std::lock_guard lock(mutex_);
      ++waiting_writers_;
    }
    // Also on the way out of a cancelled wait: readers held back by this
    // writer must look again.
    struct Count {
      AsyncRwLock* self;
      ~Count() {
        WaitPoints::Wakeups wake;
        {
          std::lock_guard lock(self->mutex_);
          --self->waiting_writers_;
          if (!self->writer_) wake = self->waiters_.take();
        }
        wake.run();
      }
    } count{this};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && readers_ == 0) {
          writer_ = true;
          break;
        }
      }
      co_await wait_until(mutex_, waiters_, [this] { return !writer_ && readers_ == 0; });
    }
    co_return Guard(this, true);
  }

  // The writer's hold when nobody holds or waits for the lock; none
  // otherwise. Never waits.
  std::optional<Guard> try_write() {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0 || waiting_writers_ > 0) return std::nullopt;
    writer_ = true;
    return Guard(this, true);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return writer_ || readers_ > 0;
  }

 private:
  void unlock(bool write) {
    WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mutex_);
      if (write) {
        writer_ = false;
      } else {
        --readers_;
      }
      wake = waiters_.take();
    }
    wake.run();
  }

  // Held only to count, never across a wait.
  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t waiting_writers_ = 0;
  WaitPoints waiters_;
};

}  // namespace vexo::engine::stream
