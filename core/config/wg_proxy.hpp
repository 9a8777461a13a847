#pragma once
// The engine's "wireguard" proxy mapping (its "proxies" vocabulary, named
// "PROXY") from a WireGuard configuration text and its AmneziaWG values,
// and the pieces the share-link reader builds the same mapping with: the
// key order, the interface address split and the "amnezia-wg-option"
// mapping.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/awg_params/awg_params.hpp"
#include "core/records/wg_error.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::config {

using engine::schema::YamlValue;

// The interface address the tunnel takes when a text names no IPv4 one.
inline constexpr std::string_view kDefaultInterfaceAddress = "10.0.0.2/32";

// Every value of one "wireguard" proxy; wireguard_proxy_mapping writes
// them in the engine's key order.
struct WgProxyFields {
  std::string server;
  std::uint16_t port = 0;
  std::string private_key;
  std::string public_key;
  std::string ip;                   // IPv4 interface network
  std::optional<std::string> ipv6;  // IPv6 interface network
  std::optional<std::string> pre_shared_key;
  std::optional<std::uint16_t> mtu;
  // A number from a configuration text, the link's own text from a link;
  // the engine reads either form.
  std::optional<std::variant<std::uint16_t, std::string>> persistent_keepalive;
  std::vector<std::string> allowed_ips;
  std::vector<std::string> dns;  // "remote-dns-resolve" goes with a non-empty list
  std::optional<std::array<std::uint8_t, 3>> reserved;
  std::optional<awg_params::AwgParams> awg;
};

// "name": "PROXY", "type": "wireguard", "server", "port", "private-key",
// "public-key", "ip", "ipv6", "pre-shared-key", "mtu",
// "persistent-keepalive", "allowed-ips", "remote-dns-resolve", "dns",
// "reserved-bits", "amnezia-wg-option", "udp": true; absent values are left
// out. The reserved bytes go under "reserved-bits", the key the engine
// reads (it would pass "reserved" by as an unknown key).
YamlValue wireguard_proxy_mapping(const WgProxyFields& fields);

// The "amnezia-wg-option" mapping: "jc" to "s4" as numbers, "h1" to
// "max-handshake-attempts" as the stored texts, "random-trailers" and
// "disable-cookies" only when on, and "version" 3 when one of the newer
// values is there.
YamlValue amnezia_option_mapping(const awg_params::AwgParams& params);

// An Address text split at ",": the first IPv4 and the first IPv6 piece
// (a piece whose part before "/" holds ":" is IPv6), each with "/32" or
// "/128" added when it has no prefix; the other pieces are dropped.
struct InterfaceAddresses {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};
InterfaceAddresses split_interface_addresses(std::string_view text);

// "host:port", or "[host]:port" with the brackets removed; the port
// trimmed and a decimal number up to 65535. None for any other form.
std::optional<std::pair<std::string, std::uint16_t>> split_wg_endpoint(std::string_view endpoint);

// A decimal number of digits only, up to `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// The proxy of a configuration text: ProtocolUrlParse "wireguard: bad
// endpoint ENDPOINT" when the endpoint does not split; without Address "ip"
// is 10.0.0.2/32, without AllowedIPs "allowed-ips" is ["0.0.0.0/0"].
std::expected<YamlValue, records::WgError> wg_proxy_from_config(const wg_conf_parser::WgConfInfo& conf,
                                                                const std::optional<awg_params::AwgParams>& awg);

}  // namespace vexo::core::config
