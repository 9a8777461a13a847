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

// A messenger proxy link as the link reader gives it: kind, server, port,
// name and the canonical link the UI hands to the messenger.
using core::zavira_url_parser::TelegramProxyKind;
using core::zavira_url_parser::TelegramProxyLink;

template <>
struct WireEnum<TelegramProxyKind> {
  static constexpr std::string_view name = "TelegramProxyKind";
  static constexpr std::int32_t count = 2;
};

VEXO_WIRE_FIELDS(WgConfInfo, &WgConfInfo::private_key, &WgConfInfo::public_key, &WgConfInfo::preshared_key,
                 &WgConfInfo::endpoint, &WgConfInfo::persistent_keepalive, &WgConfInfo::allowed_ips,
                 &WgConfInfo::address, &WgConfInfo::mtu, &WgConfInfo::dns);
VEXO_WIRE_FIELDS(TelegramProxyLink, &TelegramProxyLink::kind, &TelegramProxyLink::server, &TelegramProxyLink::port,
                 &TelegramProxyLink::name, &TelegramProxyLink::link);

}  // namespace vexo::bridge

// ConnectionShape (a configuration described without its secrets, for
// failure reports), ParsedProtocolUrl and ClashYamlValidation, generated
// from core/bridge/api_records.txt with the UI's copy.
#include "core/bridge/types_checks.generated.hpp"
#include "core/bridge/types_checks.wire.generated.hpp"
