// The live network settings that change the machine's state at once: the
// system proxy of a running tunnel, the kill switch and the LAN proxy's
// credentials and firewall rule (see api_impl_live.hpp).

#include <exception>
#include <functional>
#include <utility>

#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "core/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/wrapper/run_settings.hpp"

namespace vexo::bridge::api {

namespace records = core::records;
namespace adapter = core::clash_adapter;

namespace {

constexpr log::Logger kLog("vexo_wg_core::api");

// A change that `change` refused: nothing was saved.
struct ChangeRefused {};

// Loads the settings, lets `change` edit them and saves them, all under the
// settings lock. `change` answers false to leave the file as it was (the
// answer is then success: the caller kept its own reason).
std::expected<void, records::IoError> change_settings(const std::function<bool(AppState&)>& change) {
  try {
    auto saved = records::update_app_state([&](AppState& state) {
      if (!change(state)) throw ChangeRefused{};
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
  } catch (const ChangeRefused&) {
  }
  return {};
}

WgError save_failed(std::string_view prefix, const records::IoError& error) {
  return WgError::PresetParse(std::string(prefix) + error.to_string());
}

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

ApiResult<void, WgError> Impl<id::apply_system_proxy_live>::call(SystemProxyMode mode) {
  const auto n = adapter::neighbours();
  std::optional<WgError> refused;
  // A snapshot this call read itself: until it is saved, nothing else
  // remembers the user's own proxy.
  std::optional<SystemProxySnapshot> fresh;
  auto saved = change_settings([&](AppState& state) {
    auto stored = std::exchange(state.system_proxy_snapshot, std::nullopt);
    const bool had_snapshot = stored.has_value();
    auto applied = n->system_proxy_apply_live(mode, state.system_proxy_bypass, state.mixed_port,
                                              state.system_proxy_bypass_local, std::move(stored));
    if (!applied) {
      refused = WgError::PresetParse("system_proxy live apply: " + applied.error());
      return false;
    }
    if (!had_snapshot) fresh = *applied;
    n->add_loopback_exemptions(mode);
    state.system_proxy_mode = mode;
    state.system_proxy_snapshot = *applied;
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!saved) {
    // Undo the change rather than lose the only copy of the user's values.
    if (fresh) {
      if (auto restored = n->system_proxy_restore(*fresh); !restored) {
        kLog.warn("system proxy: the settings were not saved and the proxy could not be put back",
                  {{"error", restored.error()}});
      }
      if (mode == SystemProxyMode::Set) n->add_loopback_exemptions(SystemProxyMode::DoNotChange);
    }
    return std::unexpected(save_failed("app_state write: ", saved.error()));
  }
  return {};
}

ApiResult<void, WgError> Impl<id::apply_system_proxy_bypass_live>::call() {
  const AppState state = records::get_app_state();
  if (state.system_proxy_mode != SystemProxyMode::Set || !state.system_proxy_snapshot) return {};
  auto applied = adapter::neighbours()->system_proxy_apply_live(SystemProxyMode::Set, state.system_proxy_bypass,
                                                                state.mixed_port, state.system_proxy_bypass_local,
                                                                state.system_proxy_snapshot);
  if (!applied) return std::unexpected(WgError::PresetParse("system_proxy bypass live apply: " + applied.error()));
  return {};
}

// The filters themselves come and go with the connect and the disconnect.
ApiResult<KillSwitchState, WgError> Impl<id::set_kill_switch_enabled>::call(bool enabled) {
  auto saved = records::update_app_state([&](AppState& state) { state.kill_switch_enabled = enabled; });
  if (!saved) return std::unexpected(save_failed("app_state: ", saved.error()));
  return KillSwitchState{enabled, saved->allow_lan_mode, current_network_profile()};
}

KillSwitchState Impl<id::get_kill_switch_state>::call() {
  const AppState state = records::get_app_state();
  return KillSwitchState{state.kill_switch_enabled, state.allow_lan_mode, current_network_profile()};
}

ApiResult<void, WgError> Impl<id::init_kill_switch_recovery>::call() {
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
  auto saved = records::update_app_state([&](AppState& state) {
    state.lan_proxy_mode = mode;
    state.lan_proxy_auth = std::move(auth);
  });
  if (!saved) return std::unexpected(save_failed("app_state write: ", saved.error()));
  return {};
}

FirewallRuleStatus Impl<id::lan_proxy_firewall_status>::call() {
  const AppState state = records::get_app_state();
  const auto n = adapter::neighbours();
  const std::uint16_t port = n->lan_proxy_port().value_or(state.mixed_port);
  auto scanned = n->scan_lan_firewall_rules(state.lan_proxy_mode, port);
  return FirewallRuleStatus{scanned.in_place, std::move(scanned.detail)};
}

}  // namespace vexo::bridge::api
