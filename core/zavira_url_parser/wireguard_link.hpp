#pragma once
// "wireguard://" and "wg://" share links: the private key as the user
// part, the server as host and port, the rest of the tunnel and its
// AmneziaWG values as query parameters. The link becomes one engine
// "wireguard" proxy named "PROXY".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

// The proxy mapping of a link. Refusals are ProtocolUrlParse "wireguard:
// ..." texts (missing private key, server, port, publickey or address, an
// address without IPv4 piece); a bad AmneziaWG parameter is InvalidConf at
// line 0. Unusable mtu and reserved values are dropped without a message.
// An IPv6 server is written without its brackets.
std::expected<YamlValue, records::WgError> wireguard_link_mapping(std::string_view link);

// The single-proxy configuration of a link.
std::expected<std::string, records::WgError> parse_wireguard_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
