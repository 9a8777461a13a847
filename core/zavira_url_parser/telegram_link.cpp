#include "core/zavira_url_parser/telegram_link.hpp"

#include <array>
#include <cstddef>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using encoding::ascii_iequals;
using encoding::ascii_lower;
using encoding::trim_white_space;

// The messenger's web-link hosts, compared after lower-casing and without a
// leading "www.".
constexpr std::array<std::string_view, 2> kWebLinkHosts = {"t.me", "telegram.me"};

constexpr std::size_t kMaxServerBytes = 253;
constexpr std::size_t kMaxCredentialChars = 255;  // "fewer than 256"
constexpr std::size_t kMinSecretBytes = 22;
constexpr std::size_t kMaxSecretBytes = 1024;
constexpr std::size_t kMaxNameChars = 100;

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool valid_server(std::string_view server) {
  if (server.size() > kMaxServerBytes) return false;
  for (char c : server) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_') return false;
  }
  return true;
}

// Decimal 1..65535 with an optional leading "+"; leading zeros are fine.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A user or password: fewer than 256 characters, no control character. A
// byte that is not UTF-8 counts as one character and is kept as it is, so
// the credential the link carries is never altered.
bool valid_credential(std::string_view value) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++chars) {
    if (chars >= kMaxCredentialChars) return false;
    const encoding::Utf8Char c = encoding::decode_utf8(value, i);
    if (c.length == 0) {
      ++i;
      continue;
    }
    if (is_control(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

bool valid_secret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes || secret.size() > kMaxSecretBytes) return false;
  for (char c : secret) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '/' && c != '=' && c != '_') return false;
  }
  return true;
}

// The fragment as a one-line display name: decoded (bad UTF-8 replaced),
// tabs and line breaks as spaces, other control characters dropped, white
// space runs as one space and none at the ends, then the first 100
// characters.
std::string clean_name(std::string_view fragment) {
  const std::string decoded = percent_decode(fragment);  // bad UTF-8 replaced
  std::string out;
  out.reserve(decoded.size());
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < decoded.size() && chars < kMaxNameChars;) {
    const encoding::Utf8Char c = encoding::decode_utf8(decoded, i);
    if (c.length == 0) {  // not after the decoding's replacement; never loop on it
      ++i;
      continue;
    }
    const std::string_view bytes = std::string_view(decoded).substr(i, c.length);
    i += c.length;
    const bool line_break = c.code_point == '\t' || c.code_point == '\n' || c.code_point == '\r';
    if (!line_break && is_control(c.code_point)) continue;  // VT, FF and NEL too: dropped, not spaced
    if (line_break || encoding::is_white_space(c.code_point)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++chars == kMaxNameChars) break;
    }
    out.append(bytes);
    ++chars;
  }
  return out;
}

std::string default_name(std::string_view server, std::uint16_t port) {
  const bool bare_ipv6 = server.find(':') != std::string_view::npos && !server.starts_with('[');
  std::string out;
  if (bare_ipv6) out.push_back('[');
  out.append(server);
  if (bare_ipv6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

// The route and query part after the scheme, or nothing when the text is
// not a messenger link at all.
std::optional<std::string_view> path_part(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (scheme == "tg") return rest;
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host = ascii_lower(rest.substr(0, slash));
  if (host.starts_with("www.")) host.erase(0, 4);
  for (std::string_view known : kWebLinkHosts) {
    if (host == known) return rest.substr(slash + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && ascii_iequals(piece.substr(0, eq), name)) {
      const std::string decoded = percent_decode_bytes(piece.substr(eq + 1));
      const std::string_view value = trim_white_space(decoded);
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}


TelegramProxyParse parse_telegram_proxy(std::string_view text) {
  const auto path = path_part(trim_white_space(text));
  if (!path) return std::nullopt;

  const std::size_t question = path->find('?');
  std::string_view route = path->substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : path->substr(question + 1);
  while (route.ends_with('/')) route.remove_suffix(1);
  const std::string word = ascii_lower(route);
  TelegramProxyLink out;
  if (word == "proxy") {
    out.kind = TelegramProxyKind::mtproto;
  } else if (word == "socks") {
    out.kind = TelegramProxyKind::socks;
  } else {
    return std::nullopt;
  }

  const std::size_t hash = query.find('#');
  const std::string_view params = query.substr(0, hash);
  const std::optional<std::string_view> fragment = hash == std::string_view::npos
                                                       ? std::nullopt
                                                       : std::optional(query.substr(hash + 1));

  auto server = query_param(params, "server");
  if (!server) return std::unexpected(std::string_view("no server"));
  if (!valid_server(*server)) return std::unexpected(std::string_view("bad server"));
  const auto port_text = query_param(params, "port");
  if (!port_text) return std::unexpected(std::string_view("no port"));
  const auto port = read_port(*port_text);
  if (!port) return std::unexpected(std::string_view("bad port"));

  out.server = std::move(*server);
  out.port = *port;
  out.link = out.kind == TelegramProxyKind::socks ? "tg://socks" : "tg://proxy";
  out.link += "?server=";
  out.link += percent_encode(out.server);
  out.link += "&port=";
  out.link += std::to_string(out.port);

  if (out.kind == TelegramProxyKind::socks) {
    struct Credential {
      std::string_view name;
      std::string_view refusal;
    };
    for (const Credential& field : {Credential{"user", "bad user"}, Credential{"pass", "bad pass"}}) {
      const auto value = query_param(params, field.name);
      if (!value) continue;
      if (!valid_credential(*value)) return std::unexpected(field.refusal);
      out.link += '&';
      out.link += field.name;
      out.link += '=';
      out.link += percent_encode(*value);
    }
  } else {
    const auto secret = query_param(params, "secret");
    if (!secret) return std::unexpected(std::string_view("no secret"));
    if (!valid_secret(*secret)) return std::unexpected(std::string_view("bad secret"));
    out.link += "&secret=";
    out.link += percent_encode(*secret);
  }

  if (fragment) out.name = clean_name(*fragment);
  if (out.name.empty()) out.name = default_name(out.server, out.port);
  return out;
}

std::expected<std::optional<TelegramProxyLink>, records::WgError> parse_telegram_proxy_link_text(
    std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto parsed = parse_telegram_proxy(trimmed);
  if (!parsed) return std::unexpected(records::WgError::ProtocolUrlParse(std::string(parsed.error())));
  return std::move(*parsed);
}

}  // namespace vexo::core::zavira_url_parser
