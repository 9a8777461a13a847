// The API functions that exist so far (see api_impl.hpp).

#include "core/bridge/api_impl.hpp"

#include <fmt/format.h>

#include "core/bridge/handle_registry.hpp"
#include "core/records/app_state.hpp"

namespace vexo::bridge::api {

namespace records = core::records;

// No key has a memory yet: not marked-only, nothing marked or measured.
KeyMemory Impl<id::auto_memory_default>::call() { return KeyMemory{}; }

AppState Impl<id::get_app_state>::call() { return records::get_app_state(); }

// The kind the tunnel recorded when it started.
ZaviraBackendKind Impl<id::ZaviraHandle_backend_kind>::call(HandleRef handle) {
  return static_cast<ZaviraBackendKind>(handle->handle().backend_kind);
}

std::string Impl<id::greet>::call(std::string name) { return fmt::format("Hello from Zorv, {}!", name); }

// Nothing trips the kill switch behind the UI's back in this build.
bool Impl<id::kill_switch_tripped>::call() { return false; }

// The current network is not identified here; the UI treats it as unknown.
std::optional<LanNetwork> Impl<id::lan_current_network>::call() { return std::nullopt; }

// Kept for the UI's sake; there is nothing to release.
void Impl<id::release_kill_switch>::call() {}

// This build has no helper service: always Unsupported (index 6).
boost::asio::awaitable<TunHelperStatus> Impl<id::tun_helper_status>::call() {
  co_return TunHelperStatus::Unsupported;
}

ApiResult<void, WgError> Impl<id::set_active_preset>::call(std::optional<std::string> preset_id) {
  auto saved = records::update_app_state([&](AppState& s) { s.active_preset_id = std::move(preset_id); });
  if (!saved) return std::unexpected(WgError::PresetParse("app_state write: " + saved.error().to_string()));
  return {};
}

}  // namespace vexo::bridge::api
