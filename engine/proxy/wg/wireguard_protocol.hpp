#pragma once
// The "wireguard" entry of "proxies": the WireGuard outbound record, its
// AmneziaWG options, the tunnel address checks that the converter makes
// before it builds the tunnel, and the protocol's registration.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/engine_error.hpp"
#include "engine/schema/outbound_common.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::wg {

// A half-open range [start, end) of message-type values; [0, 1) leaves the
// message type unchanged.
struct HeaderRange {
  std::uint32_t start = 0;
  std::uint32_t end = 1;

  bool operator==(const HeaderRange&) const = default;
};

// Reads the text of "h1" to "h4": "N" or "START-END" (white space around
// each number allowed, a leading "+" too), both ends inclusive.
schema::ReadResult<HeaderRange> parse_header_range(std::string_view text);

// "amnezia-wg-option": refuses keys it does not know, and its keys that
// have a default refuse null.
struct AmneziaWgOption {
  std::uint32_t jc = 0;
  std::uint32_t jmin = 50;
  std::uint32_t jmax = 1000;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  std::uint32_t s3 = 0;
  std::uint32_t s4 = 0;
  HeaderRange h1;
  HeaderRange h2;
  HeaderRange h3;
  HeaderRange h4;
  std::optional<std::string> i1;
  std::optional<std::string> i2;
  std::optional<std::string> i3;
  std::optional<std::string> i4;
  std::optional<std::string> i5;
  std::optional<std::uint8_t> version;
  std::optional<std::string> header_protection_key;
  bool random_trailers = false;
  std::optional<std::string> content_padding_addition;
  std::optional<std::string> rekey_after_time;
  std::optional<std::string> rekey_timeout;
  std::optional<std::string> reject_after_time;
  std::optional<std::string> keepalive_timeout;
  std::optional<std::string> max_handshake_attempts;
  bool disable_cookies = false;

  bool operator==(const AmneziaWgOption&) const = default;
};

schema::ReadResult<AmneziaWgOption> read_amnezia_wg_option(const schema::YamlValue& value);

// "type": "wireguard"
struct OutboundWireguard {
  schema::OutboundCommonOpts common;
  std::string private_key;
  std::string public_key;
  std::optional<std::string> pre_shared_key;
  std::optional<std::uint16_t> mtu;
  std::optional<bool> udp;
  // The tunnel's own IPv4 address; the converter reads it (see below).
  std::string ip;
  std::optional<std::string> ipv6;
  std::optional<bool> remote_dns_resolve;
  std::optional<std::vector<std::string>> dns;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::vector<std::uint8_t>> reserved_bits;
  // A number is kept as its decimal text.
  std::optional<std::string> persistent_keepalive;
  std::optional<AmneziaWgOption> amnezia_wg_option;

  bool operator==(const OutboundWireguard&) const = default;
};

// Reads one "proxies" entry (its "type" is ignored here) with the common
// outbound fields.
schema::ReadResult<OutboundWireguard> read_outbound_wireguard(const schema::YamlValue& entry);

struct Ipv4Network {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix = 32;

  bool operator==(const Ipv4Network&) const = default;
};

struct Ipv6Network {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 128;

  bool operator==(const Ipv6Network&) const = default;
};

struct WireguardTunnelAddresses {
  Ipv4Network ip;
  std::optional<Ipv6Network> ipv6;

  bool operator==(const WireguardTunnelAddresses&) const = default;
};

// The converter's reading of "ip" and "ipv6": an address with its prefix
// length ("10.0.0.2/32"). A bare address is a single host (/32, /128):
// configuration files commonly write it so. Fails with the converter's
// InvalidConfig texts ("invalid ip address: put an v4 address here", ...).
std::expected<WireguardTunnelAddresses, EngineError> wireguard_tunnel_addresses(const OutboundWireguard& wg);

// Registers the "wireguard" outbound: its reader and its converter.
void register_protocol();

}  // namespace vexo::engine::proxy::wg
