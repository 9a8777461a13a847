#include "core/config/wg_proxy.hpp"

#include <charconv>

#include "base/encoding/text.hpp"
#include "core/records/preset_records.hpp"
#include "core/records/text_filters.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::config {

namespace link = zavira_url_parser;

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

YamlValue amnezia_option_mapping(const awg_params::AwgParams& p) {
  link::MappingBuilder out;
  const std::pair<std::string_view, const std::optional<std::uint32_t>*> numbers[] = {
      {"jc", &p.jc}, {"jmin", &p.jmin}, {"jmax", &p.jmax}, {"s1", &p.s1}, {"s2", &p.s2}, {"s3", &p.s3}, {"s4", &p.s4}};
  for (const auto& [key, value] : numbers) {
    if (*value) out.number(key, **value);
  }
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"h1", &p.h1},
      {"h2", &p.h2},
      {"h3", &p.h3},
      {"h4", &p.h4},
      {"i1", &p.i1},
      {"i2", &p.i2},
      {"i3", &p.i3},
      {"i4", &p.i4},
      {"i5", &p.i5},
      {"header-protection-key", &p.header_protection_key},
      {"content-padding-addition", &p.content_padding_addition},
      {"rekey-after-time", &p.rekey_after_time},
      {"rekey-timeout", &p.rekey_timeout},
      {"reject-after-time", &p.reject_after_time},
      {"keepalive-timeout", &p.keepalive_timeout},
      {"max-handshake-attempts", &p.max_handshake_attempts}};
  for (const auto& [key, value] : texts) out.text_if(key, *value);
  const bool trailers = p.random_trailers.value_or(false);
  const bool no_cookies = p.disable_cookies.value_or(false);
  if (trailers) out.boolean("random-trailers", true);
  if (no_cookies) out.boolean("disable-cookies", true);
  // The keys AmneziaWG 2.0 added: the engine needs to be told that version.
  const bool newer = trailers || no_cookies || p.header_protection_key || p.content_padding_addition ||
                     p.rekey_after_time || p.rekey_timeout || p.reject_after_time || p.keepalive_timeout ||
                     p.max_handshake_attempts;
  if (newer) out.number("version", 3);
  return std::move(out).build();
}

YamlValue wireguard_proxy_mapping(const WgProxyFields& f) {
  link::MappingBuilder out;
  out.text("name", "PROXY")
      .text("type", "wireguard")
      .text("server", f.server)
      .number("port", f.port)
      .text("private-key", f.private_key)
      .text("public-key", f.public_key)
      .text("ip", f.ip)
      .text_if("ipv6", f.ipv6)
      .text_if("pre-shared-key", f.pre_shared_key);
  if (f.mtu) out.number("mtu", *f.mtu);
  if (f.persistent_keepalive) {
    if (const auto* number = std::get_if<std::uint16_t>(&*f.persistent_keepalive)) {
      out.number("persistent-keepalive", *number);
    } else {
      out.text("persistent-keepalive", std::get<std::string>(*f.persistent_keepalive));
    }
  }
  out.list("allowed-ips", f.allowed_ips);
  if (!f.dns.empty()) out.boolean("remote-dns-resolve", true).list("dns", f.dns);
  if (f.reserved) out.value("reserved-bits", records::reserved_bytes_as_integers(*f.reserved));
  if (f.awg) out.value("amnezia-wg-option", amnezia_option_mapping(*f.awg));
  out.boolean("udp", true);
  return std::move(out).build();
}

InterfaceAddresses split_interface_addresses(std::string_view text) {
  InterfaceAddresses out;
  for (std::string_view piece : records::split_trimmed(text, U',')) {
    const bool v6 = piece.substr(0, piece.find('/')).find(':') != std::string_view::npos;
    auto& slot = v6 ? out.ipv6 : out.ipv4;
    if (!slot) slot = link::address_to_cidr(piece);
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_wg_endpoint(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(1, close - 1);
    const std::string_view rest = endpoint.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    port = rest.substr(1);
  } else {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  const auto number = parse_decimal(encoding::trim_white_space(port), 65535);
  if (!number) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::expected<YamlValue, records::WgError> wg_proxy_from_config(const wg_conf_parser::WgConfInfo& conf,
                                                                const std::optional<awg_params::AwgParams>& awg) {
  auto endpoint = split_wg_endpoint(conf.endpoint);
  if (!endpoint) return std::unexpected(link::link_refusal("wireguard: bad endpoint " + conf.endpoint));

  WgProxyFields f;
  f.server = std::move(endpoint->first);
  f.port = endpoint->second;
  f.private_key = conf.private_key;
  f.public_key = conf.public_key;
  InterfaceAddresses addresses = split_interface_addresses(conf.address.value_or(""));
  f.ip = addresses.ipv4.value_or(std::string(kDefaultInterfaceAddress));
  f.ipv6 = std::move(addresses.ipv6);
  f.pre_shared_key = conf.preshared_key;
  f.mtu = conf.mtu;
  if (conf.persistent_keepalive) f.persistent_keepalive = *conf.persistent_keepalive;
  f.allowed_ips = conf.allowed_ips.empty() ? std::vector<std::string>{"0.0.0.0/0"} : conf.allowed_ips;
  f.dns = conf.dns;
  f.awg = awg;
  return wireguard_proxy_mapping(f);
}

}  // namespace vexo::core::config
