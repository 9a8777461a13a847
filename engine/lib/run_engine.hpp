#pragma once
// run_engine: the whole life of one engine instance, on the runtime's
// control strand: assemble, put into service, serve reloads, and tear down
// when the shutdown signal fires or the process gets Ctrl-C (SIGINT). The
// components take that strand as their executor; connections get their own.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>

#include "engine/app/inbound/stop_signal.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/lib/reload.hpp"

namespace vexo::engine::lib {

struct RunHooks {
  // Called on the control strand once the run serves (assembled and
  // started), with the shared state record through which reloads are sent.
  std::function<void(const SharedStatePtr&)> on_serving;
};

boost::asio::awaitable<std::expected<void, EngineError>> run_engine(config::InternalConfig config,
                                                                    std::filesystem::path working_dir,
                                                                    inbound::StopSignal shutdown, RunHooks hooks = {});

// Hands one request to the reload task through the record's sender and
// waits for its outcome; on the engine's executor. An unanswered slot
// gives "config reload ended without reporting an outcome".
boost::asio::awaitable<ReloadOutcome> request_reload(SharedStatePtr shared, config::ConfigSource source,
                                                     bool force = false);

}  // namespace vexo::engine::lib
