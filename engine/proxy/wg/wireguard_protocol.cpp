#include "engine/proxy/wg/wireguard_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <limits>
#include <variant>

#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/wg/wireguard_outbound.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/outbound_common.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::proxy::wg {

using namespace schema;  // NOLINT: the records are read with the schema's readers
using session::BindAddress;

namespace {

constexpr TypeName kType = "wireguard";

// ---------------------------------------------------------------- AmneziaWG

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

ReadResult<HeaderRange> read_header_range(const YamlValue& value) {
  auto raw = read_raw(value);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::string text = raw->is_number() ? std::to_string(raw->number) : std::move(raw->text);
  auto range = parse_header_range(text);
  if (!range) {
    ReadError error = std::move(range.error());
    if (!error.mark) error.mark = value.mark();
    return std::unexpected(std::move(error));
  }
  return range;
}

// ---------------------------------------------------------------- WireGuard

ReadResult<std::vector<std::uint8_t>> read_u8_list(const YamlValue& value) { return read_list(value, read_u8); }

ReadResult<std::string> read_keepalive(const YamlValue& value) {
  auto v = read_str_or_int(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->is_number() ? std::to_string(v->number) : std::move(v->text);
}

// The keys with a default refuse an explicit null; the others take it as
// absent. In the list form every position may be left out.
using A = AmneziaWgOption;
constexpr auto kAmneziaFields = fields(
    strict("jc", &A::jc, read_u32).list_defaulted(), strict("jmin", &A::jmin, read_u32).list_defaulted(),
    strict("jmax", &A::jmax, read_u32).list_defaulted(), strict("s1", &A::s1, read_u32).list_defaulted(),
    strict("s2", &A::s2, read_u32).list_defaulted(), strict("s3", &A::s3, read_u32).list_defaulted(),
    strict("s4", &A::s4, read_u32).list_defaulted(), strict("h1", &A::h1, read_header_range).list_defaulted(),
    strict("h2", &A::h2, read_header_range).list_defaulted(), strict("h3", &A::h3, read_header_range).list_defaulted(),
    strict("h4", &A::h4, read_header_range).list_defaulted(), optional("i1", &A::i1, read_text).list_defaulted(),
    optional("i2", &A::i2, read_text).list_defaulted(), optional("i3", &A::i3, read_text).list_defaulted(),
    optional("i4", &A::i4, read_text).list_defaulted(), optional("i5", &A::i5, read_text).list_defaulted(),
    optional("version", &A::version, read_u8).list_defaulted(),
    optional("header-protection-key", &A::header_protection_key, read_text).list_defaulted(),
    strict("random-trailers", &A::random_trailers, read_flag).list_defaulted(),
    optional("content-padding-addition", &A::content_padding_addition, read_text).list_defaulted(),
    optional("rekey-after-time", &A::rekey_after_time, read_text).list_defaulted(),
    optional("rekey-timeout", &A::rekey_timeout, read_text).list_defaulted(),
    optional("reject-after-time", &A::reject_after_time, read_text).list_defaulted(),
    optional("keepalive-timeout", &A::keepalive_timeout, read_text).list_defaulted(),
    optional("max-handshake-attempts", &A::max_handshake_attempts, read_text).list_defaulted(),
    strict("disable-cookies", &A::disable_cookies, read_flag).list_defaulted());

using W = OutboundWireguard;
constexpr auto kWireguardFields = fields(
    required("private-key", &W::private_key, read_text), required("public-key", &W::public_key, read_text),
    optional("pre-shared-key", &W::pre_shared_key, read_text).alias("preshared-key"),
    optional("mtu", &W::mtu, read_u16), optional("udp", &W::udp, read_flag), required("ip", &W::ip, read_text),
    optional("ipv6", &W::ipv6, read_text), optional("remote-dns-resolve", &W::remote_dns_resolve, read_flag),
    optional("dns", &W::dns, read_text_list), optional("allowed-ips", &W::allowed_ips, read_text_list),
    optional("reserved-bits", &W::reserved_bits, read_u8_list),
    optional("persistent-keepalive", &W::persistent_keepalive, read_keepalive),
    optional("amnezia-wg-option", &W::amnezia_wg_option, read_amnezia_wg_option));

// ---------------------------------------------------------------- addresses

constexpr std::string_view kBadAddress = "invalid IP address syntax";
constexpr std::string_view kBadPrefix = "invalid prefix length";

std::optional<unsigned> parse_digits(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

using Network = std::variant<Ipv4Network, Ipv6Network>;

// "ADDRESS/PREFIX", or a bare address taken as a single host.
std::expected<Network, std::string_view> parse_network(std::string_view text) {
  auto slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  std::optional<std::string_view> prefix;
  if (slash != std::string_view::npos) prefix = text.substr(slash + 1);

  auto ip = BindAddress::parse_ip(address);
  if (ip && !ip->v6) {
    Ipv4Network net;
    std::copy_n(ip->octets.begin(), 4, net.address.begin());
    if (prefix) {
      auto n = parse_digits(*prefix, 32);
      if (!n) return std::unexpected(kBadPrefix);
      net.prefix = static_cast<std::uint8_t>(*n);
    }
    return net;
  }
  if (ip) {
    Ipv6Network net{ip->octets, 128};
    if (prefix) {
      auto n = parse_digits(*prefix, 128);
      if (!n) return std::unexpected(kBadPrefix);
      net.prefix = static_cast<std::uint8_t>(*n);
    }
    return net;
  }
  return std::unexpected(kBadAddress);
}

}  // namespace

ReadResult<HeaderRange> parse_header_range(std::string_view text) {
  std::string_view start_text = text;
  std::string_view end_text = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    start_text = text.substr(0, dash);
    end_text = text.substr(dash + 1);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto start = parse_decimal_unsigned(trim(start_text), kMax);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_decimal_unsigned(trim(end_text), kMax);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end < *start) {
    return std::unexpected(ReadError{fmt::format("range start {} > end {}", *start, *end), std::nullopt});
  }
  if (*end == kMax) return std::unexpected(ReadError{"range end must be at most 4294967294", std::nullopt});
  return HeaderRange{static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end + 1)};
}

ReadResult<AmneziaWgOption> read_amnezia_wg_option(const YamlValue& value) {
  return read_record(value, "amnezia-wg-option", kAmneziaFields,
                     RecordOptions{.sequence_form = true, .refuse_unknown = true});
}

ReadResult<OutboundWireguard> read_outbound_wireguard(const YamlValue& entry) {
  return read_with_common(entry, "wireguard outbound", kWireguardFields);
}

std::expected<WireguardTunnelAddresses, EngineError> wireguard_tunnel_addresses(const OutboundWireguard& wg) {
  WireguardTunnelAddresses out;
  auto ip = parse_network(wg.ip);
  if (!ip)
    return std::unexpected(EngineError::InvalidConfig(fmt::format("invalid ip address: {}, {}", ip.error(), wg.ip)));
  if (!std::holds_alternative<Ipv4Network>(*ip)) {
    return std::unexpected(EngineError::InvalidConfig("invalid ip address: put an v4 address here"));
  }
  out.ip = std::get<Ipv4Network>(*ip);

  if (wg.ipv6) {
    auto ipv6 = parse_network(*wg.ipv6);
    if (!ipv6) {
      return std::unexpected(
          EngineError::InvalidConfig(fmt::format("invalid ipv6 address: {}, {}", ipv6.error(), *wg.ipv6)));
    }
    if (!std::holds_alternative<Ipv6Network>(*ipv6)) {
      return std::unexpected(EngineError::InvalidConfig("invalid ip address: put an v6 address here"));
    }
    out.ipv6 = std::get<Ipv6Network>(*ipv6);
  }
  return out;
}

void register_protocol() {
  registry::register_outbound_protocol(
      {{.type = kType.view(),
        .log_word = "wireguard",
        .order = 8,
        .read = definition_reader<kType, read_outbound_wireguard>,
        .keys = kWireguardFields.keys,
        .example = "{name: w, type: wireguard, server: h.test, port: 1, private-key: a, public-key: b, ip: 10.0.0.2}"},
       registry::converter_factory<OutboundWireguard, convert_wireguard_outbound>("wireguard")});
}

}  // namespace vexo::engine::proxy::wg
