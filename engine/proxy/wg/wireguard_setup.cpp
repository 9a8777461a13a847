#include "engine/proxy/wg/wireguard_setup.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");
constexpr std::string_view kIllegalSize = "Illegal key size";
constexpr std::string_view kIllegalCharacter = "Illegal character in key";
constexpr noise::TimerRange kDefaultKeepalive{20, 30};

std::optional<session::SocketAddr> resolver_address(std::string_view entry) {
  boost::system::error_code ec;
  // A bare address first: "2001:db8::1" would otherwise split at a colon.
  auto bare = boost::asio::ip::make_address(std::string(entry), ec);
  if (!ec) return session::SocketAddr{bare, 53};
  std::string_view host;
  std::string_view port;
  if (entry.starts_with('[')) {
    auto close = entry.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  std::uint16_t number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size()) return std::nullopt;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (entry.starts_with('[') != ip.is_v6())) return std::nullopt;
  return session::SocketAddr{ip, number};
}

}  // namespace

std::expected<noise::Key, std::string> parse_wireguard_key(std::string_view text) {
  noise::Key key{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      int hi = encoding::hex_digit_value(text[2 * i]);
      int lo = encoding::hex_digit_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string(kIllegalCharacter));
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
  }
  if (text.size() != 44 && text.size() != 43) return std::unexpected(std::string(kIllegalSize));
  std::string decoded;
  const auto padding = text.size() == 44 ? encoding::Base64Padding::Required : encoding::Base64Padding::Optional;
  const bool ok = encoding::base64_decode_append(text, decoded, encoding::Base64Alphabet::Standard, padding) &&
                  decoded.size() == key.size();
  if (ok) std::copy(decoded.begin(), decoded.end(), key.begin());
  noise::wipe(decoded.data(), decoded.size());
  if (!ok) return std::unexpected(std::string(kIllegalCharacter));
  return key;
}

std::optional<noise::TimerRange> wireguard_keepalive_range(const std::optional<std::string>& text) {
  const std::string_view t = text ? encoding::trim_white_space(*text) : std::string_view{};
  if (t == "0" || t == "0-0") return std::nullopt;
  if (t.empty()) return kDefaultKeepalive;
  return noise::read_timer_range(t).value_or(kDefaultKeepalive);
}

std::vector<session::SocketAddr> zavira_dns_servers(const std::vector<std::string>& entries, bool has_ipv6) {
  std::vector<session::SocketAddr> out;
  for (const auto& entry : entries) {
    auto addr = resolver_address(entry);
    if (!addr) {
      kLog.warn(fmt::format("l3 tunnel dns: skipping {}: not a resolver address", entry));
      continue;
    }
    if (addr->ip.is_v6() && !has_ipv6) {
      kLog.warn(fmt::format("l3 tunnel dns: skipping {}: the tunnel has no IPv6 address", entry));
      continue;
    }
    out.push_back(*addr);
  }
  return out;
}

std::expected<WireguardTunnelConfig, std::string> wireguard_tunnel_config(const OutboundWireguard& wg) {
  WireguardTunnelConfig config;
  auto addresses = wireguard_tunnel_addresses(wg);
  if (!addresses) return std::unexpected(addresses.error().display());
  config.addresses = *addresses;

  if (wg.allowed_ips) {
    for (const auto& entry : *wg.allowed_ips) {
      auto network = session::parse_ip_network(entry);
      if (!network) return std::unexpected(network.error().display());
      config.allowed_ips.push_back(*network);
    }
  }
  config.persistent_keepalive = wireguard_keepalive_range(wg.persistent_keepalive);

  auto own = parse_wireguard_key(wg.private_key);
  if (!own) return std::unexpected(own.error());
  config.private_key = noise::SecretKey(*own);
  noise::wipe(own->data(), own->size());
  auto peer = parse_wireguard_key(wg.public_key);
  if (!peer) return std::unexpected(peer.error());
  config.peer_public_key = *peer;
  if (wg.pre_shared_key) {
    auto psk = parse_wireguard_key(*wg.pre_shared_key);
    if (!psk) return std::unexpected(psk.error());
    config.preshared_key = noise::SecretKey(*psk);
    noise::wipe(psk->data(), psk->size());
  }
  if (wg.reserved_bits && wg.reserved_bits->size() >= 3) {
    std::copy_n(wg.reserved_bits->begin(), 3, config.reserved.begin());
  }
  config.own_public_key = noise::x25519_public_key(config.private_key.bytes);
  config.mtu = wg.mtu.value_or(1420);

  if (wg.amnezia_wg_option) {
    config.options = noise_zavira_options(*wg.amnezia_wg_option, wg.mtu);
    auto settings = amnezia_settings(*wg.amnezia_wg_option, config.peer_public_key, config.own_public_key, wg.mtu);
    if (!settings) return std::unexpected("AmneziaWG config: " + settings.error().display());
    config.amnezia = std::move(*settings);
  }
  if (wg.remote_dns_resolve.value_or(false)) {
    config.dns_servers = zavira_dns_servers(wg.dns.value_or(std::vector<std::string>{}),
                                            config.addresses.ipv6.has_value());
  }
  return config;
}

}  // namespace vexo::engine::proxy::wg
