#pragma once
// The engine's event loops: one io_context per thread, joined in a ring.
// Each accepted connection and each UDP flow goes to the next loop of the
// ring, so all of one connection's tasks run on one thread while different
// connections use different cores.
//
// Not every loop has a thread from the start: an idle engine needs one or
// two, and each thread costs its stack, its malloc arena and a wake-up now
// and then. The ring starts with the loops its owner started and starts the
// next one (up to the number it was given, one per core) when the work asks
// for it: many new connections within a short window, or a loop that kept
// its thread busy for most of the last window. A started loop runs until
// the runtime ends; connections never move between loops.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vexo::engine::stream {

// How the ring decides to start another loop, and with what.
struct RingGrowth {
  using Nanos = std::int64_t;
  // Starts the thread of loop `i`; false when it cannot (the runtime is
  // ending, or no thread could be made): the ring then stays as it is.
  std::function<bool(std::size_t i)> start_loop;
  // CPU time the thread of loop `i` has used so far; nullopt when unknown.
  std::function<std::optional<Nanos>(std::size_t i)> loop_cpu;
  // Monotonic wall time.
  std::function<Nanos()> now;

  // Within one window, more than this many new connections per running
  // loop start another loop: a burst of downloads that begins at once gets
  // about a loop each, as the connections never move once placed.
  std::size_t connections_per_loop = 1;
  std::chrono::nanoseconds window = std::chrono::seconds(1);
  // A loop whose thread used at least this share of a window is busy; the
  // next connection then gets a new loop.
  double busy_share = 0.5;
};

// The steady clock, for RingGrowth::now.
RingGrowth::Nanos steady_nanos();
// The time on a thread's CPU clock (pthread_getcpuclockid), for
// RingGrowth::loop_cpu; nullopt when it cannot be read.
std::optional<RingGrowth::Nanos> cpu_clock_nanos(clockid_t clock);

class ContextRing final : public boost::asio::execution_context::service {
 public:
  struct Members {
    Members(std::span<boost::asio::io_context* const> loops, std::size_t started, RingGrowth how);

    // Picks the loop of a new connection, starting one when the work asks.
    boost::asio::io_context& place();
    // The loop for a connection that loop `self` accepted: one the work
    // asks to start, else `self` unless it holds more than one accepted
    // connection more than the least loaded running loop. Handing a
    // connection to another thread costs its first steps a wake-up of that
    // thread each; it pays only once the accepting one is the busier.
    std::size_t place_accepted(const boost::asio::io_context& self);
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    // The accepted connections alive on loop `i` (ContextRing::Load).
    std::atomic<int>& accepted(std::size_t i) { return accepted_[i]; }
    std::size_t running() const { return running_.load(std::memory_order_acquire); }

   private:
    // The index of a loop started for this placement, if one was.
    std::optional<std::size_t> grow_for_placement();
    std::optional<std::size_t> maybe_grow(std::size_t running);
    void open_window(RingGrowth::Nanos now, std::size_t running);

    std::vector<boost::asio::io_context*> contexts_;
    RingGrowth how_;
    // The first `running_` loops have their thread.
    std::atomic<std::size_t> running_;
    std::atomic<std::size_t> next_{0};
    // The current window: its start, the connections placed in it and each
    // running loop's CPU time at its start. Changed under `grow_`.
    std::mutex grow_;
    std::atomic<RingGrowth::Nanos> window_start_{0};
    std::atomic<std::size_t> placed_{0};
    std::vector<std::optional<RingGrowth::Nanos>> cpu_at_start_;
    std::unique_ptr<std::atomic<int>[]> accepted_;
  };

  // Counts one accepted connection on its loop while it lives.
  class Load {
   public:
    Load() = default;
    Load(std::shared_ptr<Members> members, std::size_t index) : members_(std::move(members)), index_(index) {
      members_->accepted(index_).fetch_add(1, std::memory_order_relaxed);
    }
    Load(Load&& other) noexcept = default;
    Load& operator=(Load&& other) noexcept {
      release();
      members_ = std::move(other.members_);
      index_ = other.index_;
      return *this;
    }
    ~Load() { release(); }

   private:
    void release() {
      if (members_) members_->accepted(index_).fetch_sub(1, std::memory_order_relaxed);
      members_.reset();
    }
    std::shared_ptr<Members> members_;
    std::size_t index_ = 0;
  };

  static inline boost::asio::execution_context::id id;

  // asio's service factory needs this one; the ring is only looked up where
  // join_context_ring made it.
  explicit ContextRing(boost::asio::execution_context& owner) : service(owner) {}
  ContextRing(boost::asio::execution_context& owner, std::shared_ptr<Members> members)
      : service(owner), members_(std::move(members)) {}

  boost::asio::io_context& next() { return members_->place(); }
  std::size_t running() const { return members_->running(); }
  std::pair<boost::asio::io_context*, Load> place_accepted(const boost::asio::io_context& self) {
    const std::size_t pick = members_->place_accepted(self);
    return {&members_->context(pick), Load(members_, pick)};
  }

 private:
  void shutdown() override {}
  std::shared_ptr<Members> members_;
};

// Joins the contexts in one ring; each must be run by one thread only. All
// of them run already unless `growth` is given: then the first `started`
// run and the ring starts the others through it.
void join_context_ring(std::span<boost::asio::io_context* const> contexts);
void join_context_ring(std::span<boost::asio::io_context* const> contexts, std::size_t started, RingGrowth growth);

}  // namespace vexo::engine::stream
