#pragma once
// The side tasks of one engine run, as the tunnel start and the supervisor
// call them. Each is built in its own file; this header is what they meet
// on.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "core/records/app_state.hpp"
#include "engine/stream/async_queue.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::core::clash_adapter {

// ---- Connections stream and proxies refresher (after the connected moment) ----

struct StreamInputs {
  std::string pipe_name;
  std::string secret;
  EventChannel events;
  TrafficCellPtr traffic;
  RunToken cancel;  // a child of the run's token
  RefreshChannel refresh;
};
// Ends on the cancellation (or when the first open fails).
boost::asio::awaitable<void> run_connections_stream(StreamInputs inputs);

struct RefresherInputs {
  std::string pipe_name;
  std::string secret;
  EventChannel events;
  RunToken cancel;  // a child of the run's token
  RefreshChannel refresh;
};
boost::asio::awaitable<void> run_proxies_refresher(RefresherInputs inputs);

// The fixed requests of the readiness probe and the refresher.
IpcRequest get_version_request();
IpcRequest get_proxies_request();

// On the engine thread before the engine starts: pooling off while the
// marker file "connection-pool-off" is in the state folder, else on.
void apply_connection_pool_switch();

// ---- Engine load errors and inbound deaths ----

// Empties both lists (every engine run starts with this).
void clear_load_errors();
// "<kind>: <error>" of the newest "failed to load <kind> outbound <name>: <error>".
std::optional<std::string> outbound_load_error(std::string_view outbound);
// The supervisor's refusal sentence for an outbound the engine did not load.
std::string outbound_failure_text(std::string_view outbound, const std::optional<std::string>& reason);
// Installs the log hook that feeds the two lists and the inbound-death
// broadcast (once per process; later calls do nothing).
void install_engine_error_hook();
// A receiver of the inbound-death notices sent after this call.
using InboundDeathQueue = engine::stream::AsyncQueue<std::string>;
std::shared_ptr<InboundDeathQueue> subscribe_inbound_deaths(const boost::asio::any_io_executor& ex);

// ---- Outbound pin and route fix-up ----

// Re-pins the engine's default outbound interface to the adapter of the
// IPv4 default route every 50 ms and feeds the route watch; clears it on
// the cancellation. Ends on the cancellation.
boost::asio::awaitable<void> run_outbound_pin(RunToken cancel);

// Starts the run's route fix-up on `runtime` (detached): /32 exclusions of
// the server addresses through the real default gateway, the missing upper
// half route, runtime exclusions; removes what it added on the
// cancellation.
void start_route_fixup(const AdapterRuntime& runtime, RunToken cancel, std::vector<platform::IpBytes> servers);
// Waits, at most `budget`, until the last started route fix-up has
// finished its cleanup.
boost::asio::awaitable<void> wait_route_fixup_gone(std::chrono::milliseconds budget);

// ---- Reach hosts (tunnel start, step 4) ----

// Adds "nameserver-policy" entries for the reach targets' hosts through the
// first "proxy-server-nameserver" entry; the text unchanged when nothing
// applies or it does not parse.
std::string add_reach_host_nameserver_policy(std::string_view yaml, const records::ReachProbe& probe);

}  // namespace vexo::core::clash_adapter
