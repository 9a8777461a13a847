#pragma once
// ComponentRunner: the engine's long-running components (the TUN runner, the DNS
// listener, the control API server). The engine run and a reload start and
// stop them; none of the operations blocks.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vexo::engine::lib {

class ComponentRunner {
 public:
  virtual ~ComponentRunner() = default;
  // Begins running in a task of its own; returns at once.
  virtual void start() = 0;
  // Signals the running task to end; returns at once.
  virtual void stop() = 0;
  // Completes when the runner's task has ended (at once when it never ran).
  virtual boost::asio::awaitable<void> join() = 0;
};

using ComponentRunnerPtr = std::shared_ptr<ComponentRunner>;

}  // namespace vexo::engine::lib
