#include "core/zavira_url_parser/tuic_link.hpp"

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/uuid.hpp"
#include "base/log/log.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using encoding::debug_quoted;
using encoding::trim_white_space;

constexpr log::Logger kLog{"vexo_wg_core::zavira_url_parser::tuic"};

std::unexpected<records::WgError> refuse(std::string text) { return std::unexpected(link_refusal(std::move(text))); }

// Why a user id is not a UUID. It names positions only: the id is a
// credential, and the refusal quotes it once already.
std::string uuid_fault(std::string_view text) {
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (encoding::hex_digit_value(text[i]) >= 0) {
      ++digits;
    } else if (text[i] != '-') {
      return fmt::format("invalid character at position {}: expected hex digits and hyphens", i + 1);
    }
  }
  if (digits != 32) return fmt::format("expected 32 hex digits, found {}", digits);
  return "the hyphens must split the digits into groups of 8-4-4-4-12";
}

std::optional<std::string> congestion_controller(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string name = encoding::unicode_lower(trim_white_space(*value));
  if (name == "bbr" || name == "cubic") return name;
  if (name == "new_reno" || name == "newreno" || name == "new-reno" || name == "reno") return "new_reno";
  kLog.warn("tuic: unknown congestion controller {}; using the core's default (bbr)", debug_quoted(name));
  return std::nullopt;
}

std::optional<std::string> udp_relay_mode(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string mode = encoding::unicode_lower(trim_white_space(*value));
  if (mode == "native" || mode == "quic") return mode;
  kLog.warn("tuic: unknown udp_relay_mode {}; using the core's default (native)", debug_quoted(mode));
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> parse_strict_bool(std::string_view name, std::string_view value) {
  std::string_view text = trim_white_space(value);
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::unexpected(
      fmt::format("tuic: {}={} is not a boolean (expected 1/0 or true/false)", name, debug_quoted(value)));
}

std::expected<YamlValue, records::WgError> tuic_link_mapping(std::string_view link) {
  auto url = parse_link_url(trim_white_space(link));
  if (!url) return refuse("tuic: " + url.error());
  std::string user_id = percent_decode(url->username);
  std::string password = url->password ? percent_decode(*url->password) : std::string();
  if (user_id.empty()) return refuse("tuic: missing uuid");
  if (password.empty()) {
    return refuse("tuic: no password — a token-only link is TUIC v4, and only TUIC v5 (uuid:password) is supported");
  }
  std::string_view trimmed_id = trim_white_space(user_id);
  auto uuid = encoding::parse_uuid(trimmed_id);
  if (!uuid) {
    return refuse(fmt::format("tuic: uuid {} is not a UUID ({})", debug_quoted(user_id), uuid_fault(trimmed_id)));
  }
  if (!url->host) return refuse("tuic: missing server");
  // The engine takes a bare IPv6 address here, unlike the bracketed form
  // the URL holds.
  std::string server = *url->host;
  if (server.starts_with('[') && server.ends_with(']')) server = server.substr(1, server.size() - 2);
  if (!url->port) return refuse("tuic: missing port");

  QueryPairs params = query_pairs(*url);
  auto congestion = congestion_controller(take_all_spellings(
      params, {"congestion_control", "congestion-control", "congestion_controller", "congestion-controller"}));
  auto relay_mode = udp_relay_mode(take_all_spellings(params, {"udp_relay_mode", "udp-relay-mode"}));

  std::vector<std::string> alpn;
  if (auto text = take_param(params, "alpn")) alpn = records::split_trimmed_owned(*text, U',');
  auto sni = take_all_spellings(params, {"sni", "peer"});

  // A value that is no clear flag refuses the link under the group's first
  // spelling; each flag is written only when true.
  auto read_flag = [&](std::initializer_list<std::string_view> spellings) -> std::expected<bool, std::string> {
    auto value = take_all_spellings(params, spellings);
    if (!value) return false;
    return parse_strict_bool(*spellings.begin(), *value);
  };
  auto insecure = read_flag({"allow_insecure", "allowInsecure", "insecure", "skip-cert-verify", "skip_cert_verify"});
  if (!insecure) return refuse(std::move(insecure.error()));
  auto disable_sni = read_flag({"disable_sni", "disable-sni"});
  if (!disable_sni) return refuse(std::move(disable_sni.error()));
  auto reduce_rtt = read_flag({"reduce_rtt", "reduce-rtt", "zero_rtt_handshake", "zero-rtt-handshake"});
  if (!reduce_rtt) return refuse(std::move(reduce_rtt.error()));

  auto ech = take_param(params, "ech");
  auto ech_opts = ech_param_to_opts(ech ? std::optional<std::string_view>(*ech) : std::nullopt);
  if (!ech_opts) return std::unexpected(std::move(ech_opts.error()));

  // The engine's fingerprinted TUIC hello cannot carry a real ECH offer, so
  // with ECH the stock hello keeps the server name sealed.
  std::optional<std::string> fingerprint;
  auto fp = take_param(params, "fp");
  if (!fp) {
    if (!*ech_opts) fingerprint = "chrome";
  } else if (std::string_view text = trim_white_space(*fp); !text.empty() && text != "none" && text != "off") {
    if (!*ech_opts) {
      fingerprint = std::string(text);
    } else {
      kLog.warn(
          "tuic: fp={} dropped — the core's TUIC fingerprinted hello cannot carry a real ECH offer, so the stock hello "
          "is used to keep the server name encrypted",
          debug_quoted(text));
    }
  }

  MappingBuilder proxy;
  proxy.text("name", "PROXY")
      .text("type", "tuic")
      .text("server", std::move(server))
      .number("port", *url->port)
      .text("uuid", uuid->to_string())
      .text("password", std::move(password))
      .boolean("udp", true)
      .text_if("sni", std::move(sni));
  if (!alpn.empty()) proxy.list("alpn", std::move(alpn));
  proxy.text_if("congestion-controller", std::move(congestion)).text_if("udp-relay-mode", std::move(relay_mode));
  if (*insecure) proxy.boolean("skip-cert-verify", true);
  if (*disable_sni) proxy.boolean("disable-sni", true);
  if (*reduce_rtt) proxy.boolean("reduce-rtt", true);
  proxy.text_if("client-fingerprint", std::move(fingerprint)).value_if("ech-opts", std::move(*ech_opts));
  return std::move(proxy).build();
}

std::expected<std::string, records::WgError> parse_tuic_link(std::string_view link) {
  return single_proxy_config(tuic_link_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
