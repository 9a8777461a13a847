#include "core/clash_adapter/neighbours.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "platform/internet_settings.hpp"
#include "platform/service_slot.hpp"

namespace vexo::core::clash_adapter {
namespace {

constexpr log::Logger kLog("vexo_wg_core::clash_adapter::neighbours");

// The platform name in the kill switch's TUN refusal.
constexpr std::string_view kPlatformName = "Linux";

platform::ServiceSlot<Neighbours>& slot() {
  static platform::ServiceSlot<Neighbours> instance([] { return std::make_shared<Neighbours>(); });
  return instance;
}

records::SystemProxySnapshot snapshot_of(const platform::InternetSettingsValues& values) {
  return {values.proxy_enable, values.proxy_server, values.proxy_override};
}

// The bypass list as WinINet's ProxyOverride writes it: ";"-separated, with
// "<local>" for plain host names when local names bypass the proxy.
std::string proxy_override(const records::AppState& settings) {
  std::string text = settings.system_proxy_bypass;
  if (settings.system_proxy_bypass_local) {
    if (!text.empty() && text.back() != ';') text += ';';
    text += "<local>";
  }
  return text;
}

}  // namespace

std::expected<void, records::WgError> Neighbours::check_kill_switch_needs_tun(bool kill_switch_enabled, bool tun) {
  if (kill_switch_enabled && !tun) {
    return std::unexpected(
        records::WgError::KillSwitchRequiresTun(fmt::format("the kill switch on {} works in TUN mode", kPlatformName)));
  }
  return {};
}

std::expected<KillSwitchState, records::WgError> Neighbours::install_kill_switch(const records::AppState& state) {
  if (state.kill_switch_enabled) {
    return std::unexpected(records::WgError::KillSwitchUnavailable("the kill switch is not available in this build"));
  }
  return KillSwitchState{};
}

SystemProxyResult Neighbours::system_proxy_apply(records::SystemProxyMode mode, const records::AppState& settings) {
  if (mode == records::SystemProxyMode::DoNotChange) return SystemProxyApplied{};
  auto store = platform::internet_settings();
  auto former = store->read();
  if (!former) return std::unexpected(former.error().message());
  platform::InternetSettingsValues next;
  if (mode == records::SystemProxyMode::Set) {
    next.proxy_enable = 1;
    next.proxy_server = fmt::format("127.0.0.1:{}", settings.mixed_port);
    next.proxy_override = proxy_override(settings);
  }
  if (auto written = store->write(next); !written) return std::unexpected(written.error().message());
  return SystemProxyApplied{snapshot_of(*former)};
}

std::expected<void, std::string> Neighbours::system_proxy_restore(const records::SystemProxySnapshot& snapshot) {
  auto written = platform::internet_settings()->write(
      {snapshot.proxy_enable, snapshot.proxy_server, snapshot.proxy_override});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

void Neighbours::add_loopback_exemptions(records::SystemProxyMode) {
  // AppContainer apps exist only on Windows: nothing to exempt here.
}

bool Neighbours::start_lan_proxy_runtime(const LanProxyStart&) {
  kLog.debug("LAN proxy runtime is not available in this build; the engine's own allow-lan setting applies");
  return false;
}

void Neighbours::corporate_redial_after_connect() {}
void Neighbours::corporate_end_of_run() {}
bool Neighbours::corporate_connections_exist() { return false; }
std::expected<void, std::string> Neighbours::notify_corporate(std::string_view) { return {}; }

std::optional<bool> Neighbours::current_network_is_public() { return std::nullopt; }

void Neighbours::seed_geo_cache() {}

std::shared_ptr<Neighbours> neighbours() { return slot().get(); }

void set_neighbours(std::shared_ptr<Neighbours> replacement) { slot().set(std::move(replacement)); }

}  // namespace vexo::core::clash_adapter
