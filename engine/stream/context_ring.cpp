#include "engine/stream/context_ring.hpp"

#include <algorithm>
#include <utility>

namespace vexo::engine::stream {

RingGrowth::Nanos steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<RingGrowth::Nanos> cpu_clock_nanos(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<RingGrowth::Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

ContextRing::Members::Members(std::span<boost::asio::io_context* const> loops, std::size_t started, RingGrowth how)
    : contexts_(loops.begin(), loops.end()),
      how_(std::move(how)),
      running_(std::clamp<std::size_t>(started, 1, loops.size())),
      cpu_at_start_(loops.size()),
      accepted_(std::make_unique<std::atomic<int>[]>(loops.size())) {
  if (how_.start_loop && how_.now) open_window(how_.now(), running_.load());
}

void ContextRing::Members::open_window(RingGrowth::Nanos now, std::size_t running) {
  window_start_.store(now, std::memory_order_relaxed);
  placed_.store(0, std::memory_order_relaxed);
  for (std::size_t i = 0; i < running; ++i) cpu_at_start_[i] = how_.loop_cpu ? how_.loop_cpu(i) : std::nullopt;
}

std::optional<std::size_t> ContextRing::Members::maybe_grow(std::size_t running) {
  const std::size_t placed = placed_.fetch_add(1, std::memory_order_relaxed) + 1;
  const RingGrowth::Nanos now = how_.now();
  const RingGrowth::Nanos window = how_.window.count();
  const bool window_over = now - window_start_.load(std::memory_order_relaxed) >= window;
  const bool burst = !window_over && placed > how_.connections_per_loop * running;
  if (!burst && !window_over) return std::nullopt;
  // Another placement deciding the same thing right now is as good.
  std::unique_lock lock(grow_, std::try_to_lock);
  if (!lock) return std::nullopt;
  running = running_.load(std::memory_order_acquire);
  if (running >= contexts_.size()) return std::nullopt;
  if (!burst) {
    const RingGrowth::Nanos wall = now - window_start_.load(std::memory_order_relaxed);
    bool busy = false;
    for (std::size_t i = 0; i < running && !busy && wall > 0; ++i) {
      const auto cpu = how_.loop_cpu ? how_.loop_cpu(i) : std::nullopt;
      if (!cpu || !cpu_at_start_[i]) continue;
      busy = static_cast<double>(*cpu - *cpu_at_start_[i]) >= how_.busy_share * static_cast<double>(wall);
    }
    if (!busy) {
      open_window(now, running);
      return std::nullopt;
    }
  }
  if (!how_.start_loop(running)) return std::nullopt;
  running_.store(running + 1, std::memory_order_release);
  // A burst's count goes on, so that a larger burst takes more loops; a
  // busy window starts over with the new loop counted.
  if (!burst) open_window(now, running + 1);
  else cpu_at_start_[running] = how_.loop_cpu ? how_.loop_cpu(running) : std::nullopt;
  return running;
}

std::optional<std::size_t> ContextRing::Members::grow_for_placement() {
  const std::size_t running = running_.load(std::memory_order_acquire);
  if (running >= contexts_.size() || !how_.start_loop) return std::nullopt;
  return maybe_grow(running);
}

boost::asio::io_context& ContextRing::Members::place() {
  // The connection that started a loop is its first.
  if (auto started = grow_for_placement()) return *contexts_[*started];
  const auto i = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[i % running_.load(std::memory_order_acquire)];
}

std::size_t ContextRing::Members::place_accepted(const boost::asio::io_context& self) {
  std::size_t running = running_.load(std::memory_order_acquire);
  std::size_t own = running;
  for (std::size_t i = 0; i < running; ++i) {
    if (contexts_[i] == &self) own = i;
  }
  const auto load = [&](std::size_t i) { return accepted_[i].load(std::memory_order_relaxed); };
  // Connections that come one after another (each closed before the next)
  // stay on the accepting loop: a new loop, its thread started and the
  // connection handed to it, pays only when this one already holds work.
  const bool member = own < running;
  if (member && load(own) == 0) return own;
  if (auto started = grow_for_placement()) return *started;
  running = running_.load(std::memory_order_acquire);
  // The scan starts at a moving place, so that equal loads share out.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  std::size_t least = start % running;
  for (std::size_t k = 1; k < running; ++k) {
    const std::size_t i = (start + k) % running;
    if (load(i) < load(least)) least = i;
  }
  return !member || load(own) > load(least) + 1 ? least : own;
}

namespace {

void join(std::span<boost::asio::io_context* const> contexts, const std::shared_ptr<ContextRing::Members>& members) {
  for (auto* context : contexts) boost::asio::make_service<ContextRing>(*context, members);
}

}  // namespace

void join_context_ring(std::span<boost::asio::io_context* const> contexts) {
  join(contexts, std::make_shared<ContextRing::Members>(contexts, contexts.size(), RingGrowth{}));
}

void join_context_ring(std::span<boost::asio::io_context* const> contexts, std::size_t started, RingGrowth growth) {
  if (!growth.now) growth.now = steady_nanos;
  join(contexts, std::make_shared<ContextRing::Members>(contexts, started, std::move(growth)));
}

}  // namespace vexo::engine::stream
