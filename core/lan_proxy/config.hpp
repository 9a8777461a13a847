#pragma once
// The LAN proxy's step of the engine configuration: the mixed listener
// opened to the local network (with credentials when the user gave some)
// in modes auto and always, kept on loopback in mode never.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/app_state.hpp"

namespace vexo::core::lan_proxy {

// What the configuration step is given by the connect core. Deliberately
// without any text form: the password must never reach a log line.
struct LanProxySettings {
  records::LanProxyMode mode = records::LanProxyMode::Never;
  // The allow-lan value the engine starts with.
  bool allow_lan = false;
  std::optional<records::LanProxyAuth> credentials;
};

// Modes auto and always: "allow-lan" (the settings' value), "bind-address"
// "*" and, with credentials, "authentication" ["user:password"] and
// "skip-auth-prefixes" the loopback networks (existing keys keep their
// place). Mode never: unchanged when "allow-lan" is true or "bind-address"
// is "localhost" or a loopback address; otherwise "bind-address"
// "127.0.0.1", so that no listener stays open to the network. A text that
// is not a YAML mapping, or cannot be written back, comes back unchanged.
std::string apply_lan_proxy_to_config(std::string_view text, const LanProxySettings& settings);

}  // namespace vexo::core::lan_proxy
