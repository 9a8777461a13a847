#pragma once
// The settings of one engine run taken from the stored settings: the LAN
// proxy (whether it is on now, its credentials, what it writes into the
// configuration), the mixed port of the adopted configuration, and the
// writers of the LAN proxy and default DNS settings with the credential
// check. Also where the settings file's neighbour, the panic log, lies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/app_state.hpp"
#include "engine/config/internal_config.hpp"

namespace vexo::core::wrapper {

struct LanSettings {
  records::LanProxyMode mode = records::LanProxyMode::Never;
  bool enabled_now = false;
  std::optional<records::LanProxyAuth> credentials;
  bool operator==(const LanSettings&) const = default;
};

// never: off; always: on; auto: on only when the network answer is "not
// public" (no answer keeps it off). The credentials are copied when set.
LanSettings lan_proxy_settings(const records::AppState& state, std::optional<bool> network_is_public);

// lan_proxy::apply_lan_proxy_to_config with these settings.
std::string apply_lan_settings_to_config(std::string_view text, const LanSettings& lan);

// The port of the first mixed listener; none without one.
std::optional<std::uint16_t> adopted_mixed_port(const engine::config::InternalConfig& config);

// The first problem of the credentials ("user name is empty", ...), or none.
std::optional<std::string> check_lan_proxy_auth(const records::LanProxyAuth& auth);

// Checks the credentials, then stores the mode and credentials in the
// settings; "app_state write: <error>" when the save fails.
std::expected<void, std::string> store_lan_proxy_settings(records::LanProxyMode mode,
                                                          const std::optional<records::LanProxyAuth>& auth);

// Replaces the stored default DNS settings.
std::expected<void, records::IoError> set_default_dns_settings(const records::DefaultDns& dns);

// "last-panic.log" beside the settings file, or "cannot resolve state dir".
std::expected<std::filesystem::path, records::IoError> panic_log_file();

}  // namespace vexo::core::wrapper
