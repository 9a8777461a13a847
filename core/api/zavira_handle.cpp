#include "core/api/zavira_handle.hpp"

#include <mutex>
#include <utility>

#include "core/bridge/call_executor.hpp"

namespace vexo::core::api {
namespace {

struct RuntimeSlot {
  std::mutex mutex;
  std::optional<clash_adapter::AdapterRuntime> replacement;
};

RuntimeSlot& runtime_slot() {
  static RuntimeSlot slot;
  return slot;
}

}  // namespace

clash_adapter::AdapterRuntime tunnel_runtime() {
  {
    auto& slot = runtime_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.replacement) return *slot.replacement;
  }
  auto& executor = bridge::call_executor();
  return clash_adapter::AdapterRuntime{executor.runtime().get_executor(), executor.pool().get_executor()};
}

void set_tunnel_runtime(std::optional<clash_adapter::AdapterRuntime> runtime) {
  auto& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  slot.replacement = std::move(runtime);
}

bridge::ZaviraHandle to_bridge_handle(TunnelHandlePtr tunnel) {
  bridge::ZaviraHandle handle;
  handle.backend_kind = static_cast<std::uint8_t>(tunnel->backend_kind);
  handle.state[0] = std::move(tunnel);
  return handle;
}

TunnelHandlePtr tunnel_of(const bridge::HandleRef& handle) {
  if (!handle) return nullptr;
  return std::static_pointer_cast<TunnelHandle>(handle->handle().state[0]);
}

boost::asio::awaitable<std::expected<clash_adapter::ControllerEndpoint, records::WgError>> copy_run_endpoint(
    const TunnelHandle& tunnel) {
  const auto& session = tunnel.parts.session;
  if (!session) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  auto guard = co_await session->lock.write();
  if (!session->value) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  co_return session->value->endpoint;
}

}  // namespace vexo::core::api
