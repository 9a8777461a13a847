#pragma once
// The supervisor of one engine run: starts the engine on its own thread,
// waits until its controller answers, checks that the tunnel's outbound is
// loaded, reports the run's states as events, sets the system proxy for
// the run and takes it back, runs the side tasks and, at the end, joins the
// engine thread and frees the single-tunnel slot.
//
// The engine itself sits behind EngineLauncher so that tests can run the
// supervisor over a fake controller; the default runs the real engine
// (engine/lib EngineRuntime) over the adopted configuration.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clash_adapter/run_parts.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "engine/config/internal_config.hpp"

namespace vexo::core::clash_adapter {

// How an engine run ended: success, or the error's display text.
using EngineExit = std::expected<void, std::string>;
// Called at most once, from any thread, when the engine's thread is done
// with its work.
using EngineExitHandler = std::function<void(EngineExit)>;

// One running engine thread.
class EngineThread {
 public:
  virtual ~EngineThread() = default;
  // Blocks until the thread has ended; the payload of the failure that
  // killed it, if one did.
  virtual std::optional<std::string> join() = 0;
};

struct EngineStart {
  engine::config::InternalConfig config;
  std::string working_dir;
  std::string pipe_name;
  std::string secret;
  // Cancelled when the engine is to stop.
  RunToken stop;
};

class EngineLauncher {
 public:
  virtual ~EngineLauncher() = default;
  // Starts the engine thread; the error text when no thread could be made.
  virtual std::expected<std::unique_ptr<EngineThread>, std::string> launch(EngineStart start,
                                                                           EngineExitHandler on_exit) = 0;
};

// The process's launcher: the real engine unless a test replaced it
// (nullptr restores it).
std::shared_ptr<EngineLauncher> engine_launcher();
void set_engine_launcher(std::shared_ptr<EngineLauncher> launcher);

// The supervisor's time limits.
struct SupervisorTimings {
  // The readiness probe's deadline and the pause between its tries.
  std::chrono::milliseconds readiness{8000};
  std::chrono::milliseconds readiness_retry{50};
  // The outbound check: the pause between tries and each try's limit.
  std::chrono::milliseconds verify_pause{300};
  std::chrono::milliseconds verify_request{5000};
  // How long a WireGuard tunnel's server gets to answer its first
  // handshake (three of WireGuard's own 5 s retries).
  std::chrono::milliseconds handshake{15000};
  // How long a cancelled engine gets to tell it has ended, and the side
  // tasks to finish after the cancellation.
  std::chrono::milliseconds exit_wait{10000};
};
SupervisorTimings supervisor_timings();
// Tests; a default-made value restores the defaults.
void set_supervisor_timings(SupervisorTimings timings);

// The supervisor task: everything it has to say goes out as events on
// `worker.events` and as log lines. Runs on a strand of the core runtime.
boost::asio::awaitable<void> run_clash_supervisor(ClashWorkerConfig worker, std::string secret, AdapterRuntime runtime);

// Forwards the engine's inbound-death notices of a full tunnel run as run
// errors until the run is cancelled.
boost::asio::awaitable<void> forward_inbound_deaths(std::shared_ptr<InboundDeathQueue> deaths, EventChannel events,
                                                    FailureFlag failure, RunToken cancel);

}  // namespace vexo::core::clash_adapter
