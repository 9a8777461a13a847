#include "core/zavira_url_parser/hysteria2_link.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/text_filters.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using encoding::trim_white_space;

constexpr log::Logger kLog{"vexo_wg_core::zavira_url_parser::hysteria2"};

constexpr std::string_view kDefaultPort = "443";
constexpr std::string_view kAllPorts = "1-65535";
// Gecko packet sizes: the defaults the checks assume when the link gives
// none, and the ceiling both reference implementations enforce.
constexpr std::uint64_t kGeckoDefaultMin = 512;
constexpr std::uint64_t kGeckoDefaultMax = 1200;
constexpr std::uint64_t kGeckoLimit = 2048;
constexpr std::uint64_t kMinHopSeconds = 5;

std::unexpected<records::WgError> refuse(std::string text) { return std::unexpected(link_refusal(std::move(text))); }

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts from the link may use the whole unsigned range, past what a
// signed YAML number holds.
YamlValue yaml_unsigned(std::uint64_t value) { return YamlValue::scalar(std::to_string(value)); }

// Any value that is not a clear "no" turns certificate checks off, so every
// common spelling of "no" is on this list, in any letter case.
bool insecure_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view text = trim_white_space(*value);
  for (std::string_view no : {"0", "f", "false", "n", "no", "off"}) {
    if (encoding::ascii_iequals(text, no)) return false;
  }
  return true;
}

// The pieces of a text between commas, empty ones included.
std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// The first piece of a port list or range that is not blank.
std::optional<std::string_view> first_port(std::string_view spec) {
  for (std::size_t start = 0;;) {
    std::size_t cut = spec.find_first_of(",-", start);
    std::string_view piece = trim_white_space(spec.substr(start, cut - start));
    if (!piece.empty()) return piece;
    if (cut == std::string_view::npos) return std::nullopt;
    start = cut + 1;
  }
}

}  // namespace

std::expected<Hysteria2Authority, records::WgError> rewrite_hysteria2_authority(std::string_view link) {
  std::string_view text = trim_white_space(link);
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return Hysteria2Authority{std::string(text), std::nullopt};
  std::size_t start = separator + 3;
  std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  std::string_view authority = text.substr(start, end - start);

  std::size_t at = authority.rfind('@');
  std::string_view auth = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at + 1);
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::optional<std::string_view> spec;
  std::size_t close = host.starts_with('[') ? host.find(']') : std::string_view::npos;
  if (close != std::string_view::npos) {
    // A bracketed IPv6 host: only "]:" starts a port spec, and whatever
    // else follows the bracket stays in the host for the URL reader to
    // refuse.
    if (host.substr(close + 1).starts_with(':')) {
      spec = host.substr(close + 2);
      host = host.substr(0, close + 1);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    spec = host.substr(colon + 1);
    host = host.substr(0, colon);
  }

  std::string port(kDefaultPort);
  std::optional<std::string> port_list;
  if (spec && (encoding::ascii_iequals(*spec, "all") || *spec == "*")) {
    port_list = std::string(kAllPorts);
  } else if (spec && spec->find_first_of(",-") != std::string_view::npos) {
    auto first = first_port(*spec);
    if (!first) return refuse("hysteria2: empty port range");
    port = std::string(*first);
    port_list = std::string(*spec);
  } else if (spec) {
    port = std::string(*spec);
  }

  std::string rebuilt;
  rebuilt.reserve(text.size() + port.size() + 1);
  rebuilt.append(text.substr(0, start)).append(auth).append(host).append(":").append(port).append(text.substr(end));
  return Hysteria2Authority{std::move(rebuilt), std::move(port_list)};
}

std::expected<std::string, std::string> check_pin_sha256(std::string_view pin) {
  std::string normal = encoding::ascii_lower(records::strip_hex_separators(pin));
  bool hex = normal.size() == 64 && normal.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (hex) return normal;
  return std::unexpected(fmt::format(
      "hysteria2: pinSHA256 must be the SHA-256 of the leaf certificate (64 hex chars, `:` / `-` separators allowed; "
      "a `,`-separated chain is accepted and the first entry is used); got {} character(s) in {}",
      encoding::utf8_length(pin), encoding::debug_quoted(pin)));
}

std::expected<std::uint64_t, std::string> parse_byte_count(std::string_view name, std::string_view value) {
  if (auto count = whole_number(trim_white_space(value))) return *count;
  return std::unexpected(
      fmt::format("hysteria2: {} must be a byte count, got {}", name, encoding::debug_quoted(value)));
}

std::optional<std::uint64_t> parse_hop_seconds(std::string_view text) {
  text = trim_white_space(text);
  std::optional<std::uint64_t> seconds;
  if (text.ends_with("ms")) {
    if (auto ms = whole_number(text.substr(0, text.size() - 2))) seconds = *ms / 1000;
  } else if (text.ends_with('m')) {
    if (auto minutes = whole_number(text.substr(0, text.size() - 1))) {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      seconds = *minutes > kMax / 60 ? kMax : *minutes * 60;
    }
  } else {
    if (text.ends_with('s')) text.remove_suffix(1);
    seconds = whole_number(text);
  }
  if (!seconds) return std::nullopt;
  return std::max(*seconds, kMinHopSeconds);
}

std::expected<YamlValue, records::WgError> hysteria2_link_mapping(std::string_view link) {
  auto rewritten = rewrite_hysteria2_authority(link);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  auto url = read_server_link(rewritten->link, "hysteria2", "auth");
  if (!url) return std::unexpected(std::move(url.error()));

  std::string auth = percent_decode(url->username);
  if (url->password) auth.append(":").append(percent_decode(*url->password));

  QueryPairs params = query_pairs(*url);
  auto sni = take_param(params, "sni");
  bool insecure = insecure_flag(take_param(params, "insecure"));

  std::string obfs = encoding::unicode_lower(trim_white_space(take_param(params, "obfs").value_or("")));
  if (obfs.empty() || obfs == "none" || obfs == "off" || obfs == "0" || obfs == "false") {
    obfs.clear();
  } else if (obfs != "salamander" && obfs != "gecko") {
    return refuse(fmt::format("hysteria2: unsupported obfs {} — this core speaks `salamander` and `gecko`",
                              encoding::debug_quoted(obfs)));
  }
  auto obfs_password = take_param(params, "obfs-password");
  if (!obfs.empty() && !obfs_password) {
    return refuse(
        "hysteria2: obfs is set but obfs-password is missing — the obfuscation key is what both ends share, so there "
        "is no default");
  }

  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;
  if (auto text = take_all_spellings(params, {"obfs-min-packet-size", "obfsMinPacketSize", "minPacketSize"})) {
    auto count = parse_byte_count("obfs-min-packet-size", *text);
    if (!count) return refuse(std::move(count.error()));
    min_size = *count;
  }
  if (auto text = take_all_spellings(params, {"obfs-max-packet-size", "obfsMaxPacketSize", "maxPacketSize"})) {
    auto count = parse_byte_count("obfs-max-packet-size", *text);
    if (!count) return refuse(std::move(count.error()));
    max_size = *count;
  }
  if (obfs == "gecko") {
    std::uint64_t low = min_size.value_or(kGeckoDefaultMin);
    std::uint64_t high = max_size.value_or(kGeckoDefaultMax);
    if (low == 0) return refuse("hysteria2: obfs-min-packet-size must be greater than 0");
    if (high < low) {
      return refuse(fmt::format("hysteria2: obfs-min-packet-size {} exceeds obfs-max-packet-size {}", low, high));
    }
    if (high > kGeckoLimit) {
      return refuse(fmt::format(
          "hysteria2: obfs-max-packet-size {} exceeds the {}-byte limit both reference implementations enforce", high,
          kGeckoLimit));
    }
  } else if (min_size || max_size) {
    kLog.warn("hysteria2: obfs-{min,max}-packet-size apply to obfs=gecko only; dropping them");
    min_size.reset();
    max_size.reset();
  }

  std::optional<std::string> pin;
  if (auto chain = take_param(params, "pinSHA256")) {
    for (std::string_view entry : comma_pieces(*chain)) {
      auto normal = check_pin_sha256(entry);
      if (!normal) return refuse(std::move(normal.error()));
      if (!pin) pin = std::move(*normal);
    }
  }

  std::optional<std::string> client_fingerprint = "chrome";
  if (auto fp = take_param(params, "fp")) {
    std::string_view text = trim_white_space(*fp);
    client_fingerprint.reset();
    if (!text.empty() && text != "none" && text != "off") client_fingerprint = std::string(text);
  }

  auto listed_ports = take_all_spellings(params, {"mport", "ports"});
  std::optional<std::string> ports = rewritten->port_list ? rewritten->port_list : listed_ports;

  auto hop_text = take_all_spellings(params, {"hop-interval", "hopInterval"});
  auto hop_max_text = take_all_spellings(params, {"hop-interval-max", "hopIntervalMax"});
  auto hop = hop_text ? parse_hop_seconds(*hop_text) : std::nullopt;
  auto hop_max = hop_max_text ? parse_hop_seconds(*hop_max_text) : std::nullopt;
  // As below: both are read only when set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (hop && hop_max && *hop_max < *hop) {
    return refuse(fmt::format("hysteria2: hop-interval-max {}s is below hop-interval {}s", *hop_max, *hop));
  }
#pragma GCC diagnostic pop

  std::vector<std::string> alpn;
  if (auto text = take_param(params, "alpn")) alpn = records::split_trimmed_owned(*text, U',');
  auto ech = take_param(params, "ech");
  auto ech_opts = ech_param_to_opts(ech ? std::optional<std::string_view>(*ech) : std::nullopt);
  if (!ech_opts) return std::unexpected(std::move(ech_opts.error()));
  auto read_rate = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto text = take_param(params, key);
    return text ? whole_number(trim_white_space(*text)) : std::nullopt;
  };
  auto up = read_rate("up");
  auto down = read_rate("down");

  MappingBuilder proxy;
  proxy.text("name", "PROXY")
      .text("type", "hysteria2")
      .text("server", *url->host)
      .number("port", *url->port)
      .text("password", std::move(auth))
      .text_if("sni", std::move(sni))
      .boolean("skip-cert-verify", insecure);
  if (!obfs.empty()) proxy.text("obfs", obfs).text("obfs-password", std::move(*obfs_password));
    // Each value is read only when set; GCC 12 at -O3 loses that through the
    // builder's calls and takes the unset payload for a read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (min_size) proxy.value("obfs-min-packet-size", yaml_unsigned(*min_size));
  if (max_size) proxy.value("obfs-max-packet-size", yaml_unsigned(*max_size));
  proxy.text_if("ports", std::move(ports));
  if (hop) proxy.value("hop-interval", yaml_unsigned(*hop));
  if (hop_max) proxy.value("hop-interval-max", yaml_unsigned(*hop_max));
#pragma GCC diagnostic pop
  proxy.text_if("client-fingerprint", std::move(client_fingerprint)).text_if("fingerprint", std::move(pin));
  if (!alpn.empty()) proxy.list("alpn", std::move(alpn));
  proxy.value_if("ech-opts", std::move(*ech_opts));
  if (up) proxy.value("up", yaml_unsigned(*up));
  if (down) proxy.value("down", yaml_unsigned(*down));
  return std::move(proxy).build();
}

std::expected<std::string, records::WgError> parse_hysteria2_link(std::string_view link) {
  return single_proxy_config(hysteria2_link_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
