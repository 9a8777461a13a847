#pragma once
// "hysteria2://" and "hy2://" share links: QUIC with optional salamander or
// gecko obfuscation and UDP port hopping. Such links often carry a port
// list or range where a URL has one port, so the authority is rewritten to
// one port before the URL is read and the list becomes "ports".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// The link with its authority holding one port, and the port-hopping list
// the authority carried ("1-65535" for "all" or "*").
struct Hysteria2Authority {
  std::string link;
  std::optional<std::string> port_list;
};
// Trims the link and rewrites its port spec: a list or range gives its
// first port, "all", "*" or no port give 443. A spec made only of "," and
// "-" is the refusal "hysteria2: empty port range".
std::expected<Hysteria2Authority, records::WgError> rewrite_hysteria2_authority(std::string_view link);

// A "pinSHA256" entry as 64 lower-case hex digits (":" and "-" removed),
// or the full refusal text naming the entry.
std::expected<std::string, std::string> check_pin_sha256(std::string_view pin);
// A whole number of bytes, or the refusal "hysteria2: NAME must be a byte
// count, got "VALUE"".
std::expected<std::uint64_t, std::string> parse_byte_count(std::string_view name, std::string_view value);
// A hop interval in whole seconds: "500ms", "2m", "30s" or "30"; at least
// 5. None when the text is not one of these forms.
std::optional<std::uint64_t> parse_hop_seconds(std::string_view text);

// The proxy mapping of a Hysteria2 link (before the repair step), or the
// ProtocolUrlParse refusal.
std::expected<engine::schema::YamlValue, records::WgError> hysteria2_link_mapping(std::string_view link);
// The single-proxy configuration of a Hysteria2 link.
std::expected<std::string, records::WgError> parse_hysteria2_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
