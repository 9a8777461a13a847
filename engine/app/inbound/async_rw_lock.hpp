#pragma once
// AsyncRwLock: a read-write lock for tasks of one executor (the engine
// thread), held across suspension points. Readers share it, a writer holds
// it alone, and a waiting writer keeps new readers out so that a stream of
// queries cannot starve a change. Not for use across threads.
//
// Built on a timer that is cancelled to wake every waiter, which then
// checks again (Boost 1.81's experimental channels are avoided).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace vexo::engine::inbound {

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
    while (writer_ || waiting_writers_ > 0) co_await wait_change();
    ++readers_;
    co_return Guard(this, false);
  }

  boost::asio::awaitable<Guard> write() {
    ++waiting_writers_;
    // Also on the way out of a cancelled wait: readers held back by this
    // writer must look again.
    struct Count {
      AsyncRwLock* self;
      ~Count() {
        --self->waiting_writers_;
        if (!self->writer_ && self->timer_) self->timer_->cancel();
      }
    } count{this};
    while (writer_ || readers_ > 0) co_await wait_change();
    writer_ = true;
    co_return Guard(this, true);
  }

  bool is_locked() const { return writer_ || readers_ > 0; }

 private:
  boost::asio::awaitable<void> wait_change() {
    if (!timer_) {
      auto executor = co_await boost::asio::this_coro::executor;
      timer_ = std::make_unique<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    }
    // A cancelled task's next wait throws operation_aborted, which ends it.
    auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }

  void unlock(bool write) {
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    if (timer_) timer_->cancel();
  }

  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t waiting_writers_ = 0;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace vexo::engine::inbound
