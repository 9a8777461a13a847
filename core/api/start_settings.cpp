// The settings functions: each loads "app_state.json", changes the fields
// it owns and saves the whole record under the settings lock. None of them
// touches a running tunnel; connect reads the record when it starts.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/settings_lock.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/dns_context/dns_context.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::bridge::api {

namespace {

// Load, change, save under the settings lock; a failed save is the
// function's failure.
template <class Change>
ApiResult<void, WgError> change_settings(Change change) {
  return core::api::setting_result(core::api::update_settings(change));
}

}  // namespace

AppState Impl<id::get_app_state>::call() { return core::api::locked_app_state(); }

ApiResult<void, WgError> Impl<id::set_routing_enabled>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.routing_enabled = enabled; });
}

ApiResult<void, WgError> Impl<id::set_active_preset>::call(std::optional<std::string> preset_id) {
  return change_settings([&](AppState& s) { s.active_preset_id = std::move(preset_id); });
}

ApiResult<void, WgError> Impl<id::set_allow_lan_mode>::call(AllowLanMode mode) {
  return change_settings([&](AppState& s) { s.allow_lan_mode = mode; });
}

ApiResult<void, WgError> Impl<id::set_auto_connect_on_launch>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.auto_connect_on_launch = enabled; });
}

ApiResult<void, WgError> Impl<id::set_reconnect_on_network_change>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.reconnect_on_network_change = enabled; });
}

ApiResult<void, WgError> Impl<id::set_last_active_zavira_id>::call(std::optional<std::string> tunnel_id) {
  return change_settings([&](AppState& s) { s.last_active_zavira_id = std::move(tunnel_id); });
}

ApiResult<void, WgError> Impl<id::set_tun_enabled>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.tun_enabled = enabled; });
}

ApiResult<void, WgError> Impl<id::set_system_proxy_mode>::call(SystemProxyMode mode) {
  return change_settings([&](AppState& s) { s.system_proxy_mode = mode; });
}

ApiResult<void, WgError> Impl<id::set_mixed_port>::call(std::uint16_t port) {
  if (port == 0) return std::unexpected(WgError::PresetParse("mixed_port must be in range 1..=65535"));
  return change_settings([&](AppState& s) { s.mixed_port = port; });
}

ApiResult<void, WgError> Impl<id::set_system_proxy_bypass>::call(std::string bypass, bool bypass_local) {
  std::string trimmed(encoding::trim_white_space(bypass));
  return change_settings([&](AppState& s) {
    s.system_proxy_bypass = std::move(trimmed);
    s.system_proxy_bypass_local = bypass_local;
  });
}

ApiResult<void, WgError> Impl<id::set_default_dns>::call(std::vector<std::string> direct,
                                                         std::vector<std::string> remote, DirectMode mode) {
  DefaultDns dns{mode, core::records::trim_entries(std::move(direct)), core::records::trim_entries(std::move(remote))};
  return change_settings([&](AppState& s) { s.default_dns = std::move(dns); });
}

ApiResult<DefaultDns, WgError> Impl<id::reset_default_dns>::call() {
  const DefaultDns dns{};
  auto saved = change_settings([&](AppState& s) { s.default_dns = dns; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return dns;
}

ApiResult<void, WgError> Impl<id::set_reach_probe>::call(ReachProbe probe) {
  return change_settings([&](AppState& s) { s.reach_probe = std::move(probe); });
}

ApiResult<void, WgError> Impl<id::set_experiment_ai_via_comss>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.experiments.ai_via_comss = enabled; });
}

ApiResult<void, WgError> Impl<id::set_experiment_auto_select>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.experiments.auto_select = enabled; });
}

ApiResult<void, WgError> Impl<id::set_experiment_corporate_connections>::call(bool enabled) {
  return change_settings([&](AppState& s) { s.experiments.corporate_connections = enabled; });
}

// Not persisted: the DNS decisions of this process read it.
// The UI hands over the region; this platform reads the network itself,
// so no reading comes with it.
void Impl<id::set_dns_context>::call(std::string context) {
  core::dns_context::store_dns_context(context, std::nullopt);
}

}  // namespace vexo::bridge::api
