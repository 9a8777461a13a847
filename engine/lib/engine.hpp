#pragma once
// The engine's life: run_engine assembles one component set from a
// converted configuration, puts it into service, applies reloads while it
// serves and tears it down when the shutdown signal fires. EngineRuntime
// runs it on the engine's own thread ("clash-rt"), which owns a private
// io_context that a pool of worker threads ("clash-rt-1", ...) runs with
// it, one thread per core, the way the core starts and stops the engine.
// The control plane runs on a strand of its own, each connection and UDP
// flow on another (see docs/design.md, "Threads").

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/session/engine_error.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/config/load_config.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::lib {

class EngineRuntime {
 public:
  // Starts the thread and the run, and returns once the components are
  // assembled and started (listeners bind in the background), or with the
  // assembly's error after the thread has ended.
  static std::expected<std::unique_ptr<EngineRuntime>, EngineError> start(config::InternalConfig config,
                                                                          std::filesystem::path working_dir);
  // What the run gave when it ended: success or the engine's error
  // (assembly errors included).
  using ExitHandler = std::function<void(std::expected<void, EngineError>)>;
  // Starts the thread and returns at once; cancelling `stop` shuts the run
  // down. `on_exit` is called once, on the engine thread, after the run has
  // returned and its components are gone: the owner of a run learns of its
  // end without blocking on it.
  static std::unique_ptr<EngineRuntime> launch(config::InternalConfig config, std::filesystem::path working_dir,
                                               stream::StopSignal stop, ExitHandler on_exit);
  // Shuts down if still running.
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // Hands one request to the reload task and waits for its answer: success,
  // or the error text (the running engine is then unchanged).
  std::expected<void, std::string> reload(config::ConfigSource source);

  // Triggers the shutdown signal and waits until the run has returned and
  // every engine thread has ended (on an engine thread it only triggers).
  // Idempotent.
  void shutdown();

  struct State;

 private:
  explicit EngineRuntime(std::shared_ptr<State> state);
  // Shared with the engine thread, which may outlive a runtime shut down
  // from one of its own threads.
  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::lib
