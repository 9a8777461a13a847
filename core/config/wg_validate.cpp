#include "core/config/wg_validate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/config/wg_proxy.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/host_port.hpp"
#include "base/log/log.hpp"

namespace vexo::core::config {

namespace {

using records::WgError;

constexpr log::Logger kLog{kLogTarget};

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(std::size_t offset, unsigned char c) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

// Why standard base64 with canonical padding refuses the text, in the
// wording users of WireGuard tools know from their own messages; none when
// it decodes. The last quad is read on its own: padding may stand only
// there, after at least two symbols.
std::optional<std::string> base64_fault(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && sextet(last) < 0) return invalid_symbol(len - 1, last);
  }
  const std::size_t body = rem != 0 ? len - rem : (len >= 4 ? len - 4 : 0);
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (sextet(c) < 0) return invalid_symbol(i, c);
  }
  std::array<int, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[body + k]);
    if (c == '=') {
      if (k < 2) return invalid_symbol(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, '=');
    const int m = sextet(c);
    if (m < 0) return invalid_symbol(body + k, c);
    last_symbol = c;
    morsels[count++] = m;
  }
  if (len > 0 && count < 2) return fmt::format("Invalid input length: {}", body + count);
  if ((pads + count) % 4 != 0) return std::string("Invalid padding");
  const bool stray_bits = (count == 2 && (morsels[1] & 0x0f) != 0) || (count == 3 && (morsels[2] & 0x03) != 0);
  if (stray_bits) return fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1);
  return std::nullopt;
}

std::string address_text(const records::SocketAddress& address) {
  return encoding::join_host_port(records::ip_address_text(address.ip), address.port);
}

std::string networks_text(const std::vector<records::IpNetwork>& networks) {
  std::string out = "[";
  for (const auto& network : networks) {
    if (out.size() > 1) out += ", ";
    out += records::ip_network_text(network);
  }
  return out + "]";
}

std::expected<WgKey, WgError> checked_key(std::string_view text, std::string_view message) {
  auto key = decode_wg_key(text);
  if (!key) kLog.error(message, {{"error", key.error().text()}});
  return key;
}

}  // namespace

std::expected<WgKey, WgError> decode_wg_key(std::string_view text) {
  if (auto fault = base64_fault(text)) return std::unexpected(WgError::InvalidKey(std::move(*fault)));
  auto bytes = encoding::base64_decode(text);
  if (!bytes) return std::unexpected(WgError::InvalidKey("Invalid padding"));
  WgKey key{};
  const bool fits = bytes->size() == key.size();
  if (fits) std::copy(bytes->begin(), bytes->end(), key.begin());
  const std::size_t got = bytes->size();
  std::fill(bytes->begin(), bytes->end(), 0);  // a private key's copy
  if (!fits) return std::unexpected(WgError::InvalidKey(fmt::format("expected 32 bytes, got {}", got)));
  return key;
}

std::expected<records::IpNetwork, std::string> parse_ip_network(std::string_view text) {
  if (auto network = records::parse_ip_network(text)) return *network;
  // Only the reason is ours: which half of the text failed.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || !records::parse_ip_address(text.substr(0, slash))) {
    return std::unexpected("invalid IP address syntax");
  }
  return std::unexpected("invalid IP prefix length");
}

std::expected<records::SocketAddress, WgError> resolve_wg_endpoint(std::string_view endpoint,
                                                                   const PinnedAddresses& pins,
                                                                   EndpointResolver& resolver) {
  if (auto literal = records::parse_socket_address(endpoint)) return *literal;
  kLog.info("endpoint is not a literal IP:port — attempting DNS resolution", {{"endpoint", endpoint}});

  std::vector<records::SocketAddress> candidates = pinned_endpoint_addresses(endpoint, pins);
  if (candidates.empty()) {
    auto answer = resolver.resolve(endpoint);
    if (!answer) {
      kLog.error("WG validate: DNS resolution failed", {{"endpoint", endpoint}, {"error", answer.error()}});
      return std::unexpected(WgError::InvalidEndpoint(std::string(endpoint), std::move(answer.error())));
    }
    candidates = std::move(*answer);
  }
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const auto& a) { return !a.ip.v6; });
  if (chosen == candidates.end()) chosen = candidates.begin();
  if (chosen == candidates.end()) {
    kLog.error("WG validate: DNS returned no addresses", {{"endpoint", endpoint}});
    return std::unexpected(WgError::InvalidEndpoint(std::string(endpoint), "no addresses returned by DNS"));
  }
  kLog.info("resolved WG endpoint", {{"endpoint", endpoint}, {"resolved", address_text(*chosen)}});
  return *chosen;
}

std::expected<ValidatedWgConfig, WgError> validate_wg_config(const wg_conf_parser::WgConfInfo& conf,
                                                             const PinnedAddresses& pins, EndpointResolver& resolver) {
  kLog.info("validating WG config", {{"endpoint", conf.endpoint}});
  ValidatedWgConfig out;

  auto private_key = checked_key(conf.private_key, "WG validate: invalid private key");
  if (!private_key) return std::unexpected(std::move(private_key.error()));
  out.private_key = *private_key;
  auto public_key = checked_key(conf.public_key, "WG validate: invalid peer public key");
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  out.public_key = *public_key;
  if (conf.preshared_key) {
    auto preshared = checked_key(*conf.preshared_key, "WG validate: invalid preshared key");
    if (!preshared) return std::unexpected(std::move(preshared.error()));
    out.preshared_key = *preshared;
  }

  auto endpoint = resolve_wg_endpoint(conf.endpoint, pins, resolver);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  out.endpoint = *endpoint;

  for (const auto& entry : conf.allowed_ips) {
    auto network = parse_ip_network(entry);
    if (!network) {
      kLog.error("WG validate: invalid AllowedIPs entry", {{"cidr", entry}, {"error", network.error()}});
      return std::unexpected(WgError::InvalidCidr(entry, std::move(network.error())));
    }
    out.allowed_ips.push_back(*network);
  }

  const std::string_view address = conf.address ? std::string_view(*conf.address) : kDefaultInterfaceAddress;
  auto network = parse_ip_network(address);
  if (!network) {
    kLog.error("WG validate: invalid Address", {{"address", address}, {"error", network.error()}});
    return std::unexpected(WgError::InvalidCidr(std::string(address), std::move(network.error())));
  }
  out.address = *network;

  for (const auto& entry : conf.dns) {
    if (auto ip = records::parse_ip_address(entry)) {
      out.dns.push_back(*ip);
    } else {
      kLog.warn("WG validate: skipping non-IP DNS entry", {{"dns", entry}, {"error", "invalid IP address syntax"}});
    }
  }
  out.persistent_keepalive = conf.persistent_keepalive;
  out.mtu = conf.mtu;

  kLog.info("WG config validated", {{"endpoint", address_text(out.endpoint)},
                                    {"allowed_ips", networks_text(out.allowed_ips)},
                                    {"address", records::ip_network_text(out.address)},
                                    {"dns_count", static_cast<std::uint64_t>(out.dns.size())}});
  return out;
}

}  // namespace vexo::core::config
