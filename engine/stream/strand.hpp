#pragma once
// Executors for connections. The engine's runtime is one io_context per
// thread, joined in a ring (context_ring.hpp): each accepted connection and
// each UDP flow goes to the next context of the ring, so all of one
// connection's tasks run on one thread (no hand-over between threads on
// every completion, which cost a single download most of its speed on a
// shared io_context) while different connections use different cores. The
// control plane keeps a strand of its own.
//
// Outside the engine's runtime (tests that run one io_context, with one
// thread or several) a new connection gets a strand of that io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "engine/stream/context_ring.hpp"

namespace vexo::engine::stream {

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
