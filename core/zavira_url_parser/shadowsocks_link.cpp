#include "core/zavira_url_parser/shadowsocks_link.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using encoding::trim_white_space;

constexpr std::string_view kScheme = "ss://";

// The whole text must be a decimal number that fits 16 bits: "8388" gives 8388, "99999" is out of
// range, and "8388x" stops before the end, so both give none. A sign or an inner space is refused
// as well.
std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Meant for bytes that already failed is_valid_utf8; for the bytes FF 3A FE it names byte 0.
std::string utf8_reason(std::string_view bytes) {
  return fmt::format("invalid utf-8 sequence at byte {}", encoding::utf8_invalid_offset(bytes));
}

// The old form: everything up to the fragment (or a query) is the base64
// of "method:password@host:port". Any fault here only means the link is in
// the SIP002 form, so nothing is reported.
std::optional<YamlValue> old_form_mapping(std::string_view link) {
  std::string_view text = trim_white_space(link);
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  // Two cuts of the same text: `before_fragment` keeps the query, so "plugin=" is found there but
  // not in a display name after "#"; `part` drops the query and is what gets decoded. An "@" in
  // `part` already marks the SIP002 form.
  std::string_view before_fragment = rest.substr(0, rest.find('#'));
  std::string_view part = rest.substr(0, rest.find_first_of("#?"));
  if (part.empty() || part.contains('@') || before_fragment.contains("plugin=")) return std::nullopt;

  // Percent escapes go first, so that padding written as "%3D" is "=" again before the base64
  // step.
  auto unescaped = percent_decode_utf8(part);
  if (!unescaped) return std::nullopt;
  auto decoded = ss_base64_decode(trim_white_space(*unescaped));
  if (!decoded || !encoding::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view plain = *decoded;

  // The password may hold "@" and the host ":" (IPv6), so the address
  // is cut at the last "@" and the port at the last ":".
  std::size_t at = plain.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = plain.substr(0, at);
  std::string_view address = plain.substr(at + 1);
  // The first ":" ends the method, so a password may hold further colons.
  std::size_t colon = userinfo.find(':');
  std::size_t port_colon = address.rfind(':');
  if (colon == std::string_view::npos || port_colon == std::string_view::npos) return std::nullopt;
  std::string_view method = userinfo.substr(0, colon);
  std::string_view host = address.substr(0, port_colon);
  // "[2001:db8::1]:8388" is cut to "[2001:db8::1]" and 8388, and the server becomes 2001:db8::1.
  // The SIP002 reading passes the URL's host on as it is, brackets included.
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  auto port = read_port(trim_white_space(address.substr(port_colon + 1)));
  if (!port || method.empty() || host.empty()) return std::nullopt;
  // The views point into `decoded`, which ends with this function; the mapping takes its own
  // copies.
  return ss_proxy_mapping(host, *port, method, userinfo.substr(colon + 1));
}

std::expected<YamlValue, records::WgError> sip002_mapping(std::string_view link) {
  auto url = parse_link_url(link);
  if (!url) return std::unexpected(link_refusal("ss: " + url.error()));
  QueryPairs params = query_pairs(*url);
  // Checked before host and port, so an old-form link with a plugin, whose base64 text has no port
  // to offer a URL reader, is still refused for its plugin.
  if (params.contains("plugin")) {
    return std::unexpected(link_refusal("ss: plugin parameters not supported, please import as clash YAML"));
  }
  if (!url->host) return std::unexpected(link_refusal("ss: missing server"));
  if (!url->port) return std::unexpected(link_refusal("ss: missing port"));

  // A ":" in the userinfo means it is not base64. Each half is unescaped after the split, so
  // "s3cret%40pa%3Ass" becomes s3cret@pa:ss without its colon moving the cut.
  if (url->password) {
    auto method = percent_decode_utf8(url->username);
    if (!method) return std::unexpected(link_refusal("ss: bad utf8 in method: " + method.error()));
    auto password = percent_decode_utf8(*url->password);
    if (!password) return std::unexpected(link_refusal("ss: bad utf8 in password: " + password.error()));
    return ss_proxy_mapping(*url->host, *url->port, *method, *password);
  }

  if (url->username.empty()) return std::unexpected(link_refusal("ss: missing credentials"));
  auto userinfo = percent_decode_utf8(url->username);
  if (!userinfo) return std::unexpected(link_refusal("ss: bad utf8 in userinfo: " + userinfo.error()));
  auto decoded = ss_base64_decode(trim_white_space(*userinfo));
  if (!decoded) return std::unexpected(link_refusal("ss: bad base64 in userinfo"));
  if (!encoding::is_valid_utf8(*decoded))
    return std::unexpected(link_refusal("ss: bad utf8: " + utf8_reason(*decoded)));
  std::string_view plain = *decoded;
  std::size_t colon = plain.find(':');
  // The cut is at the first ":", as in the old form.
  if (colon == std::string_view::npos) return std::unexpected(link_refusal("ss: malformed method:password"));
  return ss_proxy_mapping(*url->host, *url->port, plain.substr(0, colon), plain.substr(colon + 1));
}

}  // namespace

std::optional<std::string> ss_base64_decode(std::string_view text) {
  // A text that decodes with its padding decodes the same without it, so
  // the padded standard form needs no try of its own.
  while (text.ends_with('=')) text.remove_suffix(1);
  return encoding::lenient_base64_decode(text);
}

// The order of the calls is the order of the keys in the written configuration, which is compared
// as text.
YamlValue ss_proxy_mapping(std::string_view server, std::uint16_t port, std::string_view method,
                           std::string_view password) {
  return MappingBuilder()
      .text("name", "PROXY")
      .text("type", "ss")
      .text("server", std::string(server))
      .number("port", port)
      .text("cipher", std::string(method))
      .text("password", std::string(password))
      .boolean("udp", true)
      .build();
}

std::expected<std::string, records::WgError> build_ss_proxy(std::string_view server, std::uint16_t port,
                                                            std::string_view method, std::string_view password) {
  return single_proxy_config(ss_proxy_mapping(server, port, method, password));
}

std::expected<YamlValue, records::WgError> ss_link_mapping(std::string_view link) {
  // The old form has to come first: its failures are silent, while a SIP002 failure is final. The
  // move is explicit because the mapping sits inside an optional and would otherwise be copied.
  if (auto mapping = old_form_mapping(link)) return std::move(*mapping);
  return sip002_mapping(link);
}

std::expected<std::string, records::WgError> parse_ss_link(std::string_view link) {
  return single_proxy_config(ss_link_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
