#pragma once
// What a WireGuard tunnel is built from, read off its "wireguard" record
// before any socket is opened: the decoded keys, the persistent-keepalive
// range, the core's AmneziaWG options and settings, the reserved bytes,
// the allowed networks, the tunnel's own addresses and the resolvers
// reached through it. The endpoint is resolved by the outbound itself.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/wg/amnezia_settings.hpp"
#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::wg {

// 64 hexadecimal digits (either case), or standard base64 of 44 characters
// with its padding or 43 without. Errors: "Illegal key size", "Illegal
// character in key".
std::expected<noise::Key, std::string> parse_wireguard_key(std::string_view text);

// "persistent-keepalive": absent, blank or unreadable gives [20, 30]; "0"
// or "0-0" gives none (no persistent keepalives); else the range rule.
std::optional<noise::TimerRange> wireguard_keepalive_range(const std::optional<std::string>& text);

// The resolvers of "dns" as socket addresses ("ip:port", "[v6]:port", or a
// bare address with port 53), in order; entries that are no address, and
// IPv6 ones when the tunnel has no IPv6 address, are skipped with a warning.
std::vector<session::SocketAddr> zavira_dns_servers(const std::vector<std::string>& entries, bool has_ipv6);

struct WireguardTunnelConfig {
  noise::SecretKey private_key;
  noise::Key own_public_key{};
  noise::Key peer_public_key{};
  std::optional<noise::SecretKey> preshared_key;
  std::optional<noise::TimerRange> persistent_keepalive;
  std::optional<noise::NoiseZaviraOptions> options;
  std::optional<AmneziaSettings> amnezia;
  std::array<std::uint8_t, 3> reserved{};
  std::vector<session::IpNetwork> allowed_ips;
  WireguardTunnelAddresses addresses;
  // Empty unless "remote-dns-resolve" is on.
  std::vector<session::SocketAddr> dns_servers;
  std::uint16_t mtu = 1420;
};

// The tunnel's configuration, or the text that refuses its set-up: a key
// error, an unreadable allowed network, an address error, or "AmneziaWG
// config: " and the settings' refusal.
std::expected<WireguardTunnelConfig, std::string> wireguard_tunnel_config(const OutboundWireguard& wg);

}  // namespace vexo::engine::proxy::wg
