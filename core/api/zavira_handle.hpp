#pragma once
// The core's side of a ZaviraHandle: the parts of one tunnel run that the
// connect core hands over, behind the bridge's opaque handle.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "core/bridge/api_types.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::api {

struct TunnelHandle {
  clash_adapter::ZaviraRun parts;
  bridge::ZaviraBackendKind backend_kind = bridge::ZaviraBackendKind::Clash;
};
using TunnelHandlePtr = std::shared_ptr<TunnelHandle>;

// The bridge handle that carries `tunnel` (its first state slot).
bridge::ZaviraHandle to_bridge_handle(TunnelHandlePtr tunnel);
// The tunnel behind a handle argument; null for a handle some other code
// registered (tests).
TunnelHandlePtr tunnel_of(const bridge::HandleRef& handle);

// Where the tunnel's tasks run: the bridge's asynchronous runtime and its
// worker pool, unless a test set others (a network namespace's, say).
clash_adapter::AdapterRuntime tunnel_runtime();
// nullopt restores the bridge's.
void set_tunnel_runtime(std::optional<clash_adapter::AdapterRuntime> runtime);

// The opening of every handle method that talks to the engine: the run's
// controller endpoint, copied under the run lock, or AlreadyDisconnected.
boost::asio::awaitable<std::expected<clash_adapter::ControllerEndpoint, records::WgError>> copy_run_endpoint(
    const TunnelHandle& tunnel);

}  // namespace vexo::core::api
