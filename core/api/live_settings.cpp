// The live network settings that change the machine's state at once: the
// system proxy of a running tunnel, the kill switch and the LAN proxy's
// credentials and firewall rule (see api_impl_live.hpp).

#include <exception>
#include <utility>

#include "core/api/settings_lock.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/wrapper/run_settings.hpp"
#include "platform/route_table.hpp"

namespace vexo::bridge::api {

namespace records = core::records;
namespace adapter = core::clash_adapter;

namespace {

constexpr log::Logger kLog("vexo_wg_core::api");

// The category of the network the machine is on; unknown when it cannot be
// read.
NetworkProfile current_network_profile() {
  try {
    return adapter::neighbours()->query_network_profile();
  } catch (const std::exception& e) {
    kLog.debug("network profile read failed", {{"error", std::string(e.what())}});
    return NetworkProfile::Unknown;
  }
}

}  // namespace

// The lock is held across the system calls as well, so that two mode
// changes never interleave their snapshot handling.
ApiResult<void, WgError> Impl<id::apply_system_proxy_live>::call(SystemProxyMode mode) {
  const auto n = adapter::neighbours();
  records::AppStateLock lock;
  AppState state = records::get_app_state();
  auto stored = std::exchange(state.system_proxy_snapshot, std::nullopt);
  const bool had_snapshot = stored.has_value();
  auto applied = n->system_proxy_apply_live(mode, state.system_proxy_bypass, state.mixed_port,
                                            state.system_proxy_bypass_local, std::move(stored));
  if (!applied) return std::unexpected(WgError::PresetParse("system_proxy live apply: " + applied.error()));
  n->add_loopback_exemptions(mode);
  state.system_proxy_mode = mode;
  state.system_proxy_snapshot = *applied;
  auto saved = records::save_app_state(state);
  if (!saved) {
    // A snapshot this call read itself lives nowhere else: rather than lose
    // the user's own proxy for good, put it back.
    if (!had_snapshot && *applied) {
      if (auto restored = n->system_proxy_restore(**applied); !restored) {
        kLog.warn("system proxy: the settings were not saved and the proxy could not be put back",
                  {{"error", restored.error()}});
      }
      if (mode == SystemProxyMode::Set) n->add_loopback_exemptions(SystemProxyMode::DoNotChange);
    }
    return std::unexpected(core::api::app_state_write_error(saved.error().to_string()));
  }
  return {};
}

ApiResult<void, WgError> Impl<id::apply_system_proxy_bypass_live>::call() {
  const AppState state = core::api::locked_app_state();
  if (state.system_proxy_mode != SystemProxyMode::Set || !state.system_proxy_snapshot) return {};
  auto applied = adapter::neighbours()->system_proxy_apply_live(SystemProxyMode::Set, state.system_proxy_bypass,
                                                                state.mixed_port, state.system_proxy_bypass_local,
                                                                state.system_proxy_snapshot);
  if (!applied) return std::unexpected(WgError::PresetParse("system_proxy bypass live apply: " + applied.error()));
  return {};
}

// The filters themselves come and go with the connect and the disconnect.
ApiResult<KillSwitchState, WgError> Impl<id::set_kill_switch_enabled>::call(bool enabled) {
  AllowLanMode allow_lan = AllowLanMode::Auto;
  auto saved = core::api::update_settings([&](AppState& state) {
    state.kill_switch_enabled = enabled;
    allow_lan = state.allow_lan_mode;
  });
  if (!saved) return std::unexpected(WgError::PresetParse("app_state: " + saved.error()));
  return KillSwitchState{enabled, allow_lan, current_network_profile()};
}

KillSwitchState Impl<id::get_kill_switch_state>::call() {
  const AppState state = core::api::locked_app_state();
  return KillSwitchState{state.kill_switch_enabled, state.allow_lan_mode, current_network_profile()};
}

ApiResult<void, WgError> Impl<id::init_kill_switch_recovery>::call() {
  // The start-up recovery: name servers a killed run left on its TUN go too.
  platform::adapter_dns()->revert_left_over();
  auto swept = adapter::neighbours()->sweep_kill_switch();
  if (!swept) {
    kLog.warn("kill switch startup sweep failed", {{"error", swept.error().display()}});
    return std::unexpected(std::move(swept.error()));
  }
  return {};
}

// Nothing trips the kill switch behind the UI's back in this build.
bool Impl<id::kill_switch_tripped>::call() { return false; }

// Kept for the UI's sake; there is nothing to release.
void Impl<id::release_kill_switch>::call() {}

// The LAN proxy itself starts and stops with the tunnel; this stores what
// it will use. The password goes to the file protected (app_state.json).
ApiResult<void, WgError> Impl<id::set_lan_proxy>::call(LanProxyMode mode, std::optional<TextPair> credentials) {
  std::optional<LanProxyAuth> auth;
  if (credentials) {
    auth = LanProxyAuth{std::move(credentials->first), std::move(credentials->second)};
    if (auto problem = core::wrapper::check_lan_proxy_auth(*auth)) {
      return std::unexpected(WgError::PresetParse(std::move(*problem)));
    }
  }
  return core::api::setting_result(core::api::update_settings([&](AppState& state) {
    state.lan_proxy_mode = mode;
    state.lan_proxy_auth = std::move(auth);
  }));
}

FirewallRuleStatus Impl<id::lan_proxy_firewall_status>::call() {
  const AppState state = core::api::locked_app_state();
  const auto n = adapter::neighbours();
  const std::uint16_t port = n->lan_proxy_port().value_or(state.mixed_port);
  auto scanned = n->scan_lan_firewall_rules(state.lan_proxy_mode, port);
  // The API's record keeps its field names: in_place carries "blocked".
  return FirewallRuleStatus{scanned.blocked, std::move(scanned.error)};
}

}  // namespace vexo::bridge::api
