#pragma once
// Executors for connections. The engine's runtime is one io_context per
// thread, joined in a ring: each accepted connection and each UDP flow goes
// to the next context of the ring, so all of one connection's tasks run on
// one thread (no hand-over between threads on every completion, which cost a
// single download most of its speed on a shared io_context) while different
// connections use every core. The control plane keeps a strand of its own.
//
// Outside the engine's runtime (tests that run one io_context, with one
// thread or several) a new connection gets a strand of that io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vexo::engine::stream {

// The contexts of one runtime, each run by exactly one thread.
class ContextRing final : public boost::asio::execution_context::service {
 public:
  struct Members {
    std::vector<boost::asio::io_context*> contexts;
    // The accepted connections alive on each context (place_accepted).
    std::unique_ptr<std::atomic<int>[]> accepted;
    std::atomic<std::size_t> next{0};
  };

  static inline boost::asio::execution_context::id id;

  // asio's service factory needs this one; the ring is only looked up where
  // join_context_ring made it.
  explicit ContextRing(boost::asio::execution_context& owner)
      : service(owner), members_(std::make_shared<Members>()) {}
  ContextRing(boost::asio::execution_context& owner, std::shared_ptr<Members> members)
      : service(owner), members_(std::move(members)) {}

  boost::asio::io_context& next() {
    const auto i = members_->next.fetch_add(1, std::memory_order_relaxed);
    return *members_->contexts[i % members_->contexts.size()];
  }

  // Counts one accepted connection on its context while it lives.
  class Load {
   public:
    Load() = default;
    Load(std::shared_ptr<Members> members, std::size_t index) : members_(std::move(members)), index_(index) {
      members_->accepted[index_].fetch_add(1, std::memory_order_relaxed);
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
      if (members_) members_->accepted[index_].fetch_sub(1, std::memory_order_relaxed);
      members_.reset();
    }
    std::shared_ptr<Members> members_;
    std::size_t index_ = 0;
  };

  // The context for a connection that `self` accepted: `self` itself unless
  // it holds more than one connection more than the least loaded context,
  // then the next least loaded one. Handing a connection to another thread
  // costs its first steps a wake-up of that thread each; it pays only once
  // the accepting one is the busier.
  std::pair<boost::asio::io_context*, Load> place_accepted(const boost::asio::io_context& self) {
    auto& m = *members_;
    const std::size_t count = m.contexts.size();
    std::size_t own = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (m.contexts[i] == &self) own = i;
    }
    const auto load = [&](std::size_t i) { return m.accepted[i].load(std::memory_order_relaxed); };
    std::size_t pick = own;
    if (own == count || load(own) > 0) {
      // The scan starts at a moving place, so that equal loads share out.
      const std::size_t start = m.next.fetch_add(1, std::memory_order_relaxed);
      std::size_t least = start % count;
      for (std::size_t k = 1; k < count; ++k) {
        const std::size_t i = (start + k) % count;
        if (load(i) < load(least)) least = i;
      }
      if (own == count || load(own) > load(least) + 1) pick = least;
    }
    return {m.contexts[pick], Load(members_, pick)};
  }

 private:
  void shutdown() override {}
  std::shared_ptr<Members> members_;
};

// Joins the contexts in one ring; each must be run by one thread only.
inline void join_context_ring(std::span<boost::asio::io_context* const> contexts) {
  auto members = std::make_shared<ContextRing::Members>();
  members->contexts.assign(contexts.begin(), contexts.end());
  members->accepted = std::make_unique<std::atomic<int>[]>(contexts.size());
  for (auto* context : contexts) boost::asio::make_service<ContextRing>(*context, members);
}

// The executor beneath a strand (the executor itself when it is none), so
// that a strand made from it is a sibling and not nested: a strand made
// inside another one would serialise every task with that one's tasks.
inline boost::asio::any_io_executor pool_executor(const boost::asio::any_io_executor& executor) {
  if (const auto* s = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return pool_executor(s->get_inner_executor());
  }
  return executor;
}

// The executor of one new connection or flow: the next context of the ring
// that `executor` belongs to (one thread: its own order needs no strand),
// else a new strand on `executor`'s pool.
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  auto pool = pool_executor(executor);
  if (const auto* io = pool.target<boost::asio::io_context::executor_type>()) {
    auto& context = io->context();
    if (boost::asio::has_service<ContextRing>(context)) {
      return boost::asio::use_service<ContextRing>(context).next().get_executor();
    }
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(pool);
}

}  // namespace vexo::engine::stream

namespace vexo::engine::stream {

// Where one accepted connection runs, and its count on that context (held
// for as long as the connection's task lives).
struct AcceptedPlace {
  boost::asio::any_io_executor executor;
  ContextRing::Load load;
};

// The executor for a connection accepted by a task on `executor`: within
// the engine's runtime the accepting context unless another is less busy
// (ContextRing::place_accepted), else a new strand as new_strand gives.
inline AcceptedPlace place_accepted(const boost::asio::any_io_executor& executor) {
  auto pool = pool_executor(executor);
  if (const auto* io = pool.target<boost::asio::io_context::executor_type>()) {
    auto& context = io->context();
    if (boost::asio::has_service<ContextRing>(context)) {
      auto [chosen, load] = boost::asio::use_service<ContextRing>(context).place_accepted(context);
      return {chosen->get_executor(), std::move(load)};
    }
  }
  return {new_strand(executor), {}};
}

}  // namespace vexo::engine::stream
