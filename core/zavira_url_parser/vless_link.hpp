#pragma once
// "vless://" share links: user id, server and port from the URL, TLS or
// REALITY, the stream transport and its options from the query, as one
// engine proxy of type "vless" named "PROXY".

#include <expected>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// The proxy mapping of the link, before the repair step; a ProtocolUrlParse
// refusal ("vless: missing uuid", ...) when the link cannot be used.
std::expected<engine::schema::YamlValue, records::WgError> vless_proxy_mapping(std::string_view link);

// The single-proxy configuration text of the link.
std::expected<std::string, records::WgError> parse_vless_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
