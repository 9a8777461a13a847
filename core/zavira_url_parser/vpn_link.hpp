#pragma once
// "vpn://" links: a whole WireGuard or AmneziaWG configuration text,
// base64-encoded and often zlib-compressed behind its length (4 bytes,
// big-endian), turned into one engine "wireguard" proxy.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// The largest inflated text a compressed payload may declare.
inline constexpr std::size_t kMaxVpnConfigBytes = 1048576;

// The configuration text a link carries. Refusals (ProtocolUrlParse): "vpn:
// missing vpn:// scheme", "vpn: payload is not valid base64", "vpn: payload
// is neither UTF-8 text nor a zlib stream", "vpn: payload carries no config
// section header". A compressed payload is taken only when it inflates to
// exactly its declared length of UTF-8; inflating stops once the output
// passes that length, so a payload never costs more than 1 MiB of output.
std::expected<std::string, records::WgError> parse_vpn_link(std::string_view link);

// The text of the zlib stream of a compressed payload: exactly `declared`
// bytes of UTF-8 from a stream that ends, else none. Inflating stops as
// soon as the output passes `declared`; `produced` receives how many bytes
// were inflated.
std::optional<std::string> inflate_config_text(std::string_view stream, std::size_t declared,
                                               std::size_t* produced = nullptr);

// The proxy mapping of the carried text: the refusals above, the
// InvalidConf of the WireGuard or AmneziaWG reading, or a bad endpoint.
std::expected<engine::schema::YamlValue, records::WgError> vpn_link_mapping(std::string_view link);

// The single-proxy configuration of the carried text.
std::expected<std::string, records::WgError> parse_config_text(std::string_view link);

// The display name of a link: the last comment line right before the first
// "[Peer]" header, else the first peer's endpoint; none for a link that
// does not read.
std::optional<std::string> vpn_link_name(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
