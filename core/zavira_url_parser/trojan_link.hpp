#pragma once
// "trojan://" share links: password, server and port from the URL, the
// server name, fingerprint, ECH and stream transport from the query, as one
// engine proxy of type "trojan" named "PROXY".

#include <expected>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// The proxy mapping of the link, before the repair step, or a
// ProtocolUrlParse refusal ("trojan: missing password", ...).
std::expected<engine::schema::YamlValue, records::WgError> trojan_proxy_mapping(std::string_view link);

// The single-proxy configuration text of the link.
std::expected<std::string, records::WgError> parse_trojan_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
