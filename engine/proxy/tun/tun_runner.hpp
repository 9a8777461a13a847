#pragma once
// The TUN inbound's long-lived task and the handle the engine keeps of it:
// finds or creates the adapter, routes it, and runs the run loop over a
// fresh NetStack after every failure until stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/tun/tun_settings.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::proxy::tun {

struct RunLoopInputs;  // engine/proxy/tun/run_loop.hpp
struct RunLoopResult;
class PacketWriter;
namespace ipstack {
class NetStack;
}

// Time limits of one runner, and the loop it runs; tests shorten the
// limits and put in loops of their own.
struct TunRunnerTimings {
  std::chrono::milliseconds visibility_pause{50};
  unsigned visibility_attempts = 40;
  std::chrono::milliseconds restart_step{200};
  std::chrono::milliseconds drain_per_read{50};
  std::chrono::milliseconds drain_total{300};
  std::chrono::milliseconds join_limit{1000};
  // Empty: tun_run_loop and drain_stack_on_stop.
  std::function<boost::asio::awaitable<RunLoopResult>(RunLoopInputs)> loop;
  std::function<boost::asio::awaitable<void>(ipstack::NetStack&, PacketWriter&, std::chrono::milliseconds)> drain;
};

class TunRunnerHandle {
 public:
  // `stop`: a child of the engine's stop signal; none gives a fresh one.
  TunRunnerHandle(boost::asio::any_io_executor executor, TunRunnerSettings settings,
                  proxy::inbound::InboundDispatcherPtr dispatcher, dns::DnsResolverPtr resolver,
                  OutboundInterfaceSource outbound_interface, std::optional<stream::StopSignal> stop,
                  TunRunnerTimings timings = {});
  ~TunRunnerHandle();

  // Spawns the runner when the settings are enabled ("tun is disabled,
  // skipping" otherwise).
  void start_tun_runner();
  // "shutting down tun runner", then cancels the stop signal.
  void shutdown_tun_runner();
  // Waits for the task at most the join limit; at once when none runs.
  boost::asio::awaitable<void> join_tun_runner();

  struct Task;

 private:
  boost::asio::any_io_executor executor_;
  TunRunnerSettings settings_;
  proxy::inbound::InboundDispatcherPtr dispatcher_;
  dns::DnsResolverPtr resolver_;
  OutboundInterfaceSource outbound_interface_;
  stream::StopSignal stop_;
  TunRunnerTimings timings_;
  std::mutex mutex_;
  std::shared_ptr<Task> task_;
};

// The runner's task body, for tests: ends with success or an engine error
// of kind Io, InvalidConfig or Operation.
boost::asio::awaitable<std::expected<void, EngineError>> run_tun_runner(
    TunRunnerSettings settings, proxy::inbound::InboundDispatcherPtr dispatcher, dns::DnsResolverPtr resolver,
    OutboundInterfaceSource outbound_interface, stream::StopSignal stop, TunRunnerTimings timings);

}  // namespace vexo::engine::proxy::tun
