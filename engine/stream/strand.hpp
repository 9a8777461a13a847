#pragma once
// The engine's runtime is one io_context run by a pool of threads. Each
// accepted connection, each UDP flow and the control plane runs on a strand
// of its own, so that the tasks of one of them never run at the same time
// while different ones use every core.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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

// A new strand on the pool that `executor` belongs to: the executor of one
// new connection or flow.
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  auto pool = pool_executor(executor);
  if (const auto* io = pool.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(pool);
}

}  // namespace vexo::engine::stream
