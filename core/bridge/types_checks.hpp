#pragma once
// The values of the redaction, connection-shape and link checks.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/wire_types.hpp"
#include "core/records/preset_records.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/zavira_url_parser/telegram_link.hpp"

namespace vexo::bridge {

// A value to mask wherever it occurs, and what kind of value it is.
using core::records::RedactionTarget;
// The configuration reader keeps its fields in wire order; the API answers
// an absent keep-alive where the reader has 0 ("off").
using core::wg_conf_parser::WgConfInfo;

// A configuration described without its secrets, for failure reports.
struct ConnectionShape {
  std::optional<std::string> protocol{};
  std::optional<std::string> transport{};
  std::optional<std::string> security{};
  std::optional<std::string> client_fingerprint{};
  std::optional<std::string> flow{};
  std::optional<std::string> alpn{};
  bool operator==(const ConnectionShape&) const = default;
};

// One share link as the engine proxy configuration it stands for.
struct ParsedProtocolUrl {
  std::string proxy;
  std::string name;
  bool operator==(const ParsedProtocolUrl&) const = default;
};

// A messenger proxy link as the link reader gives it: kind, server, port,
// name and the canonical link the UI hands to the messenger.
using core::zavira_url_parser::TelegramProxyKind;
using core::zavira_url_parser::TelegramProxyLink;

// What the engine made of a configuration: its first outbound names (at
// most five), its rule count and its mixed port.
struct ClashYamlValidation {
  std::vector<std::string> outbound_names;
  std::uint64_t rule_count = 0;
  std::optional<std::uint16_t> mixed_port;
  bool operator==(const ClashYamlValidation&) const = default;
};

template <>
struct WireEnum<TelegramProxyKind> {
  static constexpr std::string_view name = "TelegramProxyKind";
  static constexpr std::int32_t count = 2;
};

VEXO_WIRE_FIELDS(RedactionTarget, &RedactionTarget::value, &RedactionTarget::kind);
VEXO_WIRE_FIELDS(WgConfInfo, &WgConfInfo::private_key, &WgConfInfo::public_key, &WgConfInfo::preshared_key,
                 &WgConfInfo::endpoint, &WgConfInfo::persistent_keepalive, &WgConfInfo::allowed_ips,
                 &WgConfInfo::address, &WgConfInfo::mtu, &WgConfInfo::dns);
VEXO_WIRE_FIELDS(ConnectionShape, &ConnectionShape::protocol, &ConnectionShape::transport, &ConnectionShape::security,
                 &ConnectionShape::client_fingerprint, &ConnectionShape::flow, &ConnectionShape::alpn);
VEXO_WIRE_FIELDS(ParsedProtocolUrl, &ParsedProtocolUrl::proxy, &ParsedProtocolUrl::name);
VEXO_WIRE_FIELDS(TelegramProxyLink, &TelegramProxyLink::kind, &TelegramProxyLink::server, &TelegramProxyLink::port,
                 &TelegramProxyLink::name, &TelegramProxyLink::link);
VEXO_WIRE_FIELDS(ClashYamlValidation, &ClashYamlValidation::outbound_names, &ClashYamlValidation::rule_count,
                 &ClashYamlValidation::mixed_port);

}  // namespace vexo::bridge
