#pragma once
// The results of the link and configuration checks as the UI reads them.
// Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

enum class TelegramProxyKind : std::int32_t { mtproto, socks };
VEXO_UI_ENUM(TelegramProxyKind, "mtproto", "socks");

// A messenger proxy link: its kind, server, port, display name and the
// canonical link to hand to the messenger.
struct TelegramProxyLink {
  TelegramProxyKind kind = TelegramProxyKind::mtproto;
  std::string server;
  std::uint16_t port = 0;
  std::string name;
  std::string link;
  bool operator==(const TelegramProxyLink&) const = default;
};
VEXO_UI_RECORD(TelegramProxyLink, kind, server, port, name, link);

// The facts of a WireGuard configuration text (its first peer).
struct WgConfInfo {
  std::string private_key;
  std::string public_key;
  std::optional<std::string> preshared_key;
  std::string endpoint;
  std::optional<std::uint16_t> persistent_keepalive;
  std::vector<std::string> allowed_ips;
  std::optional<std::string> address;
  std::optional<std::uint16_t> mtu;
  std::vector<std::string> dns;
  bool operator==(const WgConfInfo&) const = default;
};
VEXO_UI_RECORD(WgConfInfo, private_key, public_key, preshared_key, endpoint, persistent_keepalive, allowed_ips, address,
               mtu, dns);

}  // namespace vexo::app::bridge

// ParsedProtocolUrl (the engine proxy a share link stands for, as one YAML
// mapping) and ClashYamlValidation, generated from
// core/bridge/api_records.txt with the core's copy.
#include "app/bridge/types_checks.generated.hpp"
