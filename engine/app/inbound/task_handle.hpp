#pragma once
// TaskHandle: a spawned asynchronous task that can be aborted (terminal
// cancellation) and asked whether it has finished. Releasing the handle
// does not stop the task. Usable from any strand: the abort is carried
// out on the task's own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vexo::engine::inbound {

class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const;
  // Asks the task to end; its operations see terminal cancellation. A
  // finished task is left alone.
  void abort() const;
  // Completes when the task has finished, or after `limit` at the latest.
  boost::asio::awaitable<void> wait_finished(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::inbound
