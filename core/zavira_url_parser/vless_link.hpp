#pragma once
// "vless://" share links: user id, server and port from the URL, TLS or
// REALITY, the stream transport and its options from the query, as one
// engine proxy of type "vless" named "PROXY".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// The proxy mapping of the link, before the repair step; a ProtocolUrlParse
// refusal ("vless: missing uuid", ...) when the link cannot be used.
std::expected<engine::schema::YamlValue, records::WgError> vless_proxy_mapping(std::string_view link);

// The single-proxy configuration text of the link.
std::expected<std::string, records::WgError> parse_vless_link(std::string_view link);

// Shared with the VMess and Trojan readers, whose links have the same shape.

// The URL of a link that names a user, a server and a port, or the
// refusal "<scheme>: " + the URL parser's reason, "<scheme>: missing " +
// `user_word`, "<scheme>: missing server" or "<scheme>: missing port".
std::expected<LinkUrl, records::WgError> read_server_link(std::string_view link, std::string_view scheme,
                                                          std::string_view user_word);

// "ws-opts": "path" and "headers" {"Host": host}, each when given; the
// mapping is there even when empty, as the engine wants it for "ws".
engine::schema::YamlValue ws_opts(std::optional<std::string> path, std::optional<std::string> host);
// "grpc-opts": "grpc-service-name" when given.
engine::schema::YamlValue grpc_opts(std::optional<std::string> service_name);

}  // namespace vexo::core::zavira_url_parser
