#pragma once
// The check of a parsed WireGuard configuration before it is connected:
// keys decoded, the endpoint turned into one socket address (a pinned
// address or the resolver's answer when it names a host), the allowed IPs
// and the interface address read as networks, the DNS entries reduced to
// IP addresses. Progress and faults go to the log under
// "vexo_wg_core::config"; no log line or fault carries a key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/endpoint_resolver.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/wg_error.hpp"
#include "core/records/windows_support.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"

namespace vexo::core::config {

inline constexpr std::string_view kLogTarget = "vexo_wg_core::config";

using WgKey = std::array<std::uint8_t, 32>;

// Standard base64 with its padding to exactly 32 bytes. InvalidKey carries
// the decoder's fault ("Invalid symbol 45, offset 3.", "Invalid input
// length: 45", "Invalid last symbol 66, offset 42.", "Invalid padding") or
// "expected 32 bytes, got N"; never the key text.
std::expected<WgKey, records::WgError> decode_wg_key(std::string_view text);

// "ADDRESS/PREFIX" (IPv4 or IPv6, no zone); a bare address does not read.
// The reason is "invalid IP address syntax" or "invalid IP prefix length".
std::expected<records::IpNetwork, std::string> parse_ip_network(std::string_view text);

struct ValidatedWgConfig {
  WgKey private_key{};
  WgKey public_key{};
  std::optional<WgKey> preshared_key;
  records::SocketAddress endpoint;
  std::vector<records::IpNetwork> allowed_ips;
  records::IpNetwork address;  // 10.0.0.2/32 when the text has none
  std::vector<records::IpBytes> dns;
  std::optional<std::uint16_t> persistent_keepalive;
  std::optional<std::uint16_t> mtu;
};

// A literal "a.b.c.d:port" or "[v6]:port" as it stands; otherwise the
// pinned addresses of the host, or the resolver's answer when it has no
// pin, of which the first IPv4 address wins, else the first address.
// Faults: InvalidEndpoint with the endpoint and the resolver's fault, or
// "no addresses returned by DNS".
std::expected<records::SocketAddress, records::WgError> resolve_wg_endpoint(std::string_view endpoint,
                                                                            const PinnedAddresses& pins,
                                                                            EndpointResolver& resolver);

// The whole check; the first fault ends it: InvalidKey (private, peer
// public, preshared key in that order), the endpoint's InvalidEndpoint,
// InvalidCidr with the AllowedIPs entry or the Address and the reason. DNS
// entries that are not IP addresses are skipped with a warning. Keepalive
// and MTU are taken as they are.
std::expected<ValidatedWgConfig, records::WgError> validate_wg_config(const wg_conf_parser::WgConfInfo& conf,
                                                                      const PinnedAddresses& pins,
                                                                      EndpointResolver& resolver);

}  // namespace vexo::core::config
