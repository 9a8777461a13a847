/*
 * Turns a WireGuard share link into the mapping of one engine proxy. The link is split as a URL,
 * then its user part, host, port and query parameters fill one config::WgProxyFields, and
 * config::wireguard_proxy_mapping builds the mapping from that. Required pieces are checked one
 * after another, so the first one missing decides the refusal. The text form wraps the same
 * mapping.
 */
#include "core/zavira_url_parser/wireguard_link.hpp"

#include <array>
#include <vector>

#include "core/awg_params/awg_params.hpp"
#include "core/config/wg_proxy.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using records::WgError;

// The three reserved bytes: "1,2,3" (each 0 to 255) or base64 of three
// bytes; anything else is none.
std::optional<std::array<std::uint8_t, 3>> reserved_bytes(std::string_view text) {
  text = encoding::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // Base64 has no comma, so a comma marks the number list: "1,2,3" is read as numbers, while
  // "AQID" decodes to the same three bytes.
  std::optional<std::vector<std::uint8_t>> bytes = text.find(',') != std::string_view::npos
                                                       ? records::parse_byte_list(text)
                                                       : encoding::base64_decode(text);
  // Guards the three indexed reads below: "1,2" gives two bytes and "AQIDBA==" four, and both
  // count as none.
  if (!bytes || bytes->size() != 3) return std::nullopt;
  return std::array<std::uint8_t, 3>{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

}  // namespace

std::expected<YamlValue, WgError> wireguard_link_mapping(std::string_view link) {
  auto url = parse_link_url(link);
  if (!url) return std::unexpected(link_refusal("wireguard: " + url.error()));

  config::WgProxyFields f;
  f.private_key = percent_decode(url->username);
  if (f.private_key.empty()) {
    return std::unexpected(
        link_refusal("wireguard: missing private key (expected wireguard://<private-key>@host:port)"));
  }
  if (!url->host) return std::unexpected(link_refusal("wireguard: missing server"));
  // An IPv6 host comes in brackets, which the engine would take for part
  // of a name; the configuration-text path writes it bare too.
  const std::string& host = *url->host;
  f.server = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
  if (!url->port) return std::unexpected(link_refusal("wireguard: missing port"));
  f.port = *url->port;

  QueryPairs params = query_pairs(*url);
  auto public_key = take_first_param(params, {"publickey", "public-key", "public_key", "pubkey"});
  if (!public_key) return std::unexpected(link_refusal("wireguard: missing publickey parameter"));
  f.public_key = std::move(*public_key);

  auto address = take_first_param(params, {"address", "addresses", "ip"});
  if (!address) return std::unexpected(link_refusal("wireguard: missing address parameter"));
  config::InterfaceAddresses addresses = config::split_interface_addresses(*address);
  if (!addresses.ipv4) {
    return std::unexpected(link_refusal("wireguard: address carries no IPv4 interface address (clash requires one)"));
  }
  f.ip = std::move(*addresses.ipv4);
  f.ipv6 = std::move(addresses.ipv6);

  auto preshared = take_first_param(params,
                                    {"presharedkey", "preshared-key", "preshared_key", "pre-shared-key", "psk"});
  if (preshared && !preshared->empty()) f.pre_shared_key = std::move(*preshared);

  if (auto mtu = take_first_param(params, {"mtu"})) {
    // The 65535 bound keeps the cast lossless; "65536" or "abc" leaves the MTU unset.
    if (auto number = config::parse_decimal(encoding::trim_white_space(*mtu), 65535)) {
      f.mtu = static_cast<std::uint16_t>(*number);
    }
  }

  if (auto allowed = take_first_param(params, {"allowedips", "allowed-ips", "allowed_ips"})) {
    f.allowed_ips = records::split_trimmed_owned(*allowed, U',');
  }
  // Reached both without the parameter and with one that splits to nothing, such as
  // "allowedips=,". It reads f.ipv6, so the addresses must be set before this point.
  if (f.allowed_ips.empty()) {
    f.allowed_ips.emplace_back("0.0.0.0/0");
    if (f.ipv6) f.allowed_ips.emplace_back("::/0");
  }
  if (auto dns = take_first_param(params, {"dns"})) f.dns = records::split_trimmed_owned(*dns, U',');
  if (auto reserved = take_first_param(params, {"reserved"})) f.reserved = reserved_bytes(*reserved);
  // Kept as text rather than a number, because a range such as "25-40" is passed on too.
  if (auto keepalive = take_first_param(params, {"keepalive", "persistentkeepalive", "persistent_keepalive"})) {
    const std::string_view trimmed = encoding::trim_white_space(*keepalive);
    if (!trimmed.empty()) f.persistent_keepalive = std::string(trimmed);
  }

  auto awg = awg_params::awg_params_from_query(params);
  // This error is handed on as it is, without the "wireguard:" prefix of the refusals above.
  if (!awg) return std::unexpected(std::move(awg.error()));
  f.awg = std::move(*awg);
  return config::wireguard_proxy_mapping(f);
}

std::expected<std::string, WgError> parse_wireguard_link(std::string_view link) {
  return single_proxy_config(wireguard_link_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
