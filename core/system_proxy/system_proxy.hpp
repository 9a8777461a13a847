#pragma once
// The per-user system proxy (WinINet's Internet Settings, over
// platform::internet_settings()): pointing it at the local mixed port with
// a snapshot of the user's values taken first, switching it while a tunnel
// runs, putting the snapshot back, and the broadcast that tells programs
// which cached the settings to read them again.
//
// The operations keep no state: the snapshot lives with the caller (the
// supervisor of a run, and AppState between runs).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/app_state.hpp"
#include "platform/internet_settings.hpp"

namespace vexo::core::system_proxy {

using records::SystemProxyMode;
using records::SystemProxySnapshot;

inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr std::uint32_t kInternetOptionRefresh = 37;

// What every operation takes from AppState.
struct ProxySettings {
  std::uint16_t mixed_port = 0;
  std::string bypass;  // ";"-separated hosts as the user typed them
  bool bypass_local = false;
};
ProxySettings proxy_settings_of(const records::AppState& state);

// "127.0.0.1:<port>".
std::string local_proxy_address(std::uint16_t mixed_port);

// The bypass list as ProxyOverride takes it: `bypass` trimmed of white
// space and then of ";" at both ends, with ";<local>" appended when local
// names bypass the proxy ("<local>" alone for an empty list, "" without).
std::string system_proxy_override(std::string_view bypass, bool bypass_local);

// Puts one mode into the settings. DoNotChange writes nothing. Set writes
// ProxyServer (the local address), ProxyOverride (the bypass) and
// ProxyEnable 1. Clear writes ProxyEnable 0 and leaves ProxyServer and
// ProxyOverride as they are.
std::expected<void, platform::OsError> write_wininet_proxy(platform::InternetSettings& key, SystemProxyMode mode,
                                                           const ProxySettings& settings);

// DoNotChange: no snapshot, nothing read or written. Set and Clear: takes
// the snapshot of the current values (a proxy that is on and already points
// at our own local address is recorded as off, so that a restore never
// switches a dead proxy of ours back on), writes the mode, broadcasts
// "apply" and gives the snapshot.
std::expected<std::optional<SystemProxySnapshot>, platform::OsError> system_proxy_apply(SystemProxyMode mode,
                                                                                        const ProxySettings& settings);

// The proxy switched while a tunnel runs. Set or Clear without a kept
// snapshot: system_proxy_apply. Set or Clear with one: writes the mode,
// broadcasts "apply_live" and gives the kept snapshot back unchanged.
// DoNotChange with a snapshot restores it and gives none; without one it
// touches nothing.
std::expected<std::optional<SystemProxySnapshot>, platform::OsError> system_proxy_apply_live(
    SystemProxyMode mode, const ProxySettings& settings, std::optional<SystemProxySnapshot> kept);

// Writes the snapshot's values back (an absent text deletes its value, a
// value that does not exist counting as deleted) and broadcasts "restore".
std::expected<void, platform::OsError> system_proxy_restore(const SystemProxySnapshot& snapshot);

// InternetSetOptionW(NULL, option, NULL, 0).
std::expected<void, platform::OsError> set_internet_option(std::uint32_t option);

// Tells programs the settings changed: the info event "InternetSetOption:
// broadcasting SETTINGS_CHANGED + REFRESH" (target "system_proxy", field
// trigger), then the settings-changed option and the refresh option, the
// second also when the first failed. Failures are logged as warnings and
// not returned: the values are written already.
void broadcast_proxy_change(std::string_view trigger);

}  // namespace vexo::core::system_proxy
