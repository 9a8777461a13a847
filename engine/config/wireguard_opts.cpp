#include "engine/config/wireguard_opts.hpp"

#include "engine/config/config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <limits>
#include <variant>

namespace vexo::engine::config {

namespace {

// ---------------------------------------------------------------- AmneziaWG

constexpr std::array<RecordKey, 26> kAmneziaKeys{{
    {"jc", {}, true},
    {"jmin", {}, true},
    {"jmax", {}, true},
    {"s1", {}, true},
    {"s2", {}, true},
    {"s3", {}, true},
    {"s4", {}, true},
    {"h1", {}, true},
    {"h2", {}, true},
    {"h3", {}, true},
    {"h4", {}, true},
    {"i1", {}, true},
    {"i2", {}, true},
    {"i3", {}, true},
    {"i4", {}, true},
    {"i5", {}, true},
    {"version", {}, true},
    {"header-protection-key", {}, true},
    {"random-trailers", {}, true},
    {"content-padding-addition", {}, true},
    {"rekey-after-time", {}, true},
    {"rekey-timeout", {}, true},
    {"reject-after-time", {}, true},
    {"keepalive-timeout", {}, true},
    {"max-handshake-attempts", {}, true},
    {"disable-cookies", {}, true},
}};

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

// Reads the keys whose absence gives a default. Unlike the other keys these
// refuse an explicit null, so they are read from the value as written rather
// than from the record's slots (which treat null as absent).
class StrictDefaults {
 public:
  explicit StrictDefaults(const YamlValue& value) : value_(value) {}

  template <class T, class F>
  StrictDefaults& take(std::string_view key, F&& read, T& out) {
    if (error_) return *this;
    const YamlValue* given = find(key);
    if (given == nullptr) return *this;
    auto r = read(*given);
    if (r) {
      out = std::move(*r);
    } else {
      ReadError error = std::move(r.error());
      if (!error.mark) error.mark = given->mark();
      error_ = key_error(key, std::move(error));
    }
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  ReadError error() && { return std::move(*error_); }

 private:
  const YamlValue* find(std::string_view key) const {
    if (value_.is_mapping()) return value_.find(key);
    if (value_.is_sequence()) {
      for (std::size_t i = 0; i < kAmneziaKeys.size(); ++i) {
        if (kAmneziaKeys[i].key == key) return i < value_.items().size() ? &value_.items()[i] : nullptr;
      }
    }
    return nullptr;
  }

  const YamlValue& value_;
  std::optional<ReadError> error_;
};

// ---------------------------------------------------------------- WireGuard

constexpr std::array<RecordKey, 13> kWireguardKeys{{
    {"private-key"},
    {"public-key"},
    {"pre-shared-key", {"preshared-key"}},
    {"mtu"},
    {"udp"},
    {"ip"},
    {"ipv6"},
    {"remote-dns-resolve"},
    {"dns"},
    {"allowed-ips"},
    {"reserved-bits"},
    {"persistent-keepalive"},
    {"amnezia-wg-option"},
}};

ReadResult<std::vector<std::uint8_t>> read_u8_list(const YamlValue& value) { return read_list(value, read_u8); }

ReadResult<std::string> read_keepalive(const YamlValue& value) {
  auto v = read_str_or_int(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->is_number() ? std::to_string(v->number) : std::move(v->text);
}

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
  auto rec = Record::read(value, "amnezia-wg-option", kAmneziaKeys,
                          RecordOptions{.sequence_form = true, .refuse_unknown = true});
  if (!rec) return std::unexpected(std::move(rec.error()));

  AmneziaWgOption out;
  StrictDefaults strict(value);
  strict.take("jc", read_u32, out.jc)
      .take("jmin", read_u32, out.jmin)
      .take("jmax", read_u32, out.jmax)
      .take("s1", read_u32, out.s1)
      .take("s2", read_u32, out.s2)
      .take("s3", read_u32, out.s3)
      .take("s4", read_u32, out.s4)
      .take("h1", read_header_range, out.h1)
      .take("h2", read_header_range, out.h2)
      .take("h3", read_header_range, out.h3)
      .take("h4", read_header_range, out.h4)
      .take("random-trailers", read_flag, out.random_trailers)
      .take("disable-cookies", read_flag, out.disable_cookies);
  if (!strict.ok()) return std::unexpected(std::move(strict).error());

  FieldTaker take(*rec);
  take.optional("i1", read_text, out.i1)
      .optional("i2", read_text, out.i2)
      .optional("i3", read_text, out.i3)
      .optional("i4", read_text, out.i4)
      .optional("i5", read_text, out.i5)
      .optional("version", read_u8, out.version)
      .optional("header-protection-key", read_text, out.header_protection_key)
      .optional("content-padding-addition", read_text, out.content_padding_addition)
      .optional("rekey-after-time", read_text, out.rekey_after_time)
      .optional("rekey-timeout", read_text, out.rekey_timeout)
      .optional("reject-after-time", read_text, out.reject_after_time)
      .optional("keepalive-timeout", read_text, out.keepalive_timeout)
      .optional("max-handshake-attempts", read_text, out.max_handshake_attempts);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundWireguard> read_outbound_wireguard(const YamlValue& entry) {
  auto rec = Record::read(entry, "wireguard outbound", kWireguardKeys, RecordOptions{.null_is_empty = false});
  if (!rec) return std::unexpected(std::move(rec.error()));

  OutboundWireguard out;
  FieldTaker take(*rec);
  take.required("private-key", read_text, out.private_key)
      .required("public-key", read_text, out.public_key)
      .optional("pre-shared-key", read_text, out.pre_shared_key)
      .optional("mtu", read_u16, out.mtu)
      .optional("udp", read_flag, out.udp)
      .required("ip", read_text, out.ip)
      .optional("ipv6", read_text, out.ipv6)
      .optional("remote-dns-resolve", read_flag, out.remote_dns_resolve)
      .optional("dns", read_text_list, out.dns)
      .optional("allowed-ips", read_text_list, out.allowed_ips)
      .optional("reserved-bits", read_u8_list, out.reserved_bits)
      .optional("persistent-keepalive", read_keepalive, out.persistent_keepalive)
      .optional("amnezia-wg-option", read_amnezia_wg_option, out.amnezia_wg_option);
  if (!take.ok()) return std::unexpected(std::move(take).error());

  auto common = read_outbound_common(entry);
  if (!common) return std::unexpected(std::move(common.error()));
  out.common = std::move(*common);
  return out;
}

std::expected<WireguardTunnelAddresses, EngineError> wireguard_tunnel_addresses(const OutboundWireguard& wg) {
  WireguardTunnelAddresses out;
  auto ip = parse_network(wg.ip);
  if (!ip) return std::unexpected(EngineError::InvalidConfig(fmt::format("invalid ip address: {}, {}", ip.error(), wg.ip)));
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

}  // namespace vexo::engine::config
