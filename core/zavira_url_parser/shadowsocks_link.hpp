#pragma once
// "ss://" share links in the two forms in use: the old one, where all of
// method:password@host:port is one base64 text, and SIP002, where only the
// userinfo is base64 (or plain method:password). Links that carry a plugin
// are refused: those servers are imported as engine YAML instead.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// Base64 as Shadowsocks links write it: the standard alphabet with padding;
// failing that, the text without its trailing "=" in the standard and then
// the URL-safe alphabet without padding. The bytes, or none.
std::optional<std::string> ss_base64_decode(std::string_view text);

// The "ss" proxy mapping: "name" PROXY, "type", "server", "port", "cipher"
// (the method as given; the engine judges it), "password", "udp" true.
engine::schema::YamlValue ss_proxy_mapping(std::string_view server, std::uint16_t port, std::string_view method,
                                           std::string_view password);
// That mapping as a single-proxy configuration.
std::expected<std::string, records::WgError> build_ss_proxy(std::string_view server, std::uint16_t port,
                                                            std::string_view method, std::string_view password);

// The proxy mapping of an "ss://" link (before the repair step), or the
// ProtocolUrlParse refusal ("ss: missing credentials", ...).
std::expected<engine::schema::YamlValue, records::WgError> ss_link_mapping(std::string_view link);
// The single-proxy configuration of an "ss://" link.
std::expected<std::string, records::WgError> parse_ss_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
