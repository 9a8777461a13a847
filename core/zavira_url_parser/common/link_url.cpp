#include "core/zavira_url_parser/common/link_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/records/url_host.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

namespace grammar = boost::urls::grammar;

// The percent-encode sets of the URL Standard, as the characters that stay.
// Every byte above 0x7e and every C0 control is encoded by all of them; "%"
// always stays (see encode_with), so escapes already written survive.
constexpr grammar::lut_chars kC0ControlSet = grammar::lut_chars([](char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7e && c != '%';
});
constexpr grammar::lut_chars kFragmentKeeps = kC0ControlSet - grammar::lut_chars(" \"<>`");
constexpr grammar::lut_chars kQueryKeeps = kC0ControlSet - grammar::lut_chars(" \"#<>");
constexpr grammar::lut_chars kPathKeeps = kQueryKeeps - grammar::lut_chars("?^`{}");
constexpr grammar::lut_chars kUserinfoKeeps = kPathKeeps - grammar::lut_chars("/:;=@[\\]|");

// Boost's encoder never keeps "%" itself, so the text is encoded piece by
// piece between the "%" signs.
std::string encode_with(std::string_view text, const grammar::lut_chars& keeps) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t percent = text.find('%');
    const std::string_view piece = text.substr(0, percent);
    out += boost::urls::encode(boost::urls::string_view(piece.data(), piece.size()), keeps);
    if (percent == std::string_view::npos) return out;
    out += '%';
    text.remove_prefix(percent + 1);
  }
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the longest start of a valid UTF-8 sequence at `i` (at
// least 1): that many bytes become one U+FFFD, as the Encoding Standard's
// decoder does.
std::size_t bad_sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need && j < text.size(); ++k, ++j) {
    const auto b = static_cast<unsigned char>(text[j]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xbf)) break;
  }
  return j - i;
}

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = encoding::decode_utf8(bytes, i);
    if (c.length != 0) {
      out.append(bytes.substr(i, c.length));
      i += c.length;
    } else {
      out.append("\xef\xbf\xbd");
      i += bad_sequence_length(bytes, i);
    }
  }
  return out;
}

// The URL Standard's preparation, then bytes that are not UTF-8 as U+FFFD.
std::string prepared_input(std::string_view raw) { return utf8_replace_invalid(records::prepare_url_input(raw)); }

// The URL Standard's short IPv6 form: lower-case pieces without leading
// zeros, the first longest run of two or more zero pieces as "::", and no
// dotted IPv4 tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  if (s == "..") return true;
  const std::string lower = encoding::ascii_lower(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A path that begins with "/", with "." and ".." segments resolved.
std::string normalised_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::expected<LinkUrl, std::string> parse_link_url(std::string_view raw) {
  const std::string input = prepared_input(raw);
  std::string_view text(input);

  LinkUrl url;
  std::size_t colon = 0;
  if (!text.empty() && is_ascii_alpha(text[0])) {
    colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.')) {
      ++colon;
    }
  }
  if (colon == 0 || colon == text.size() || text[colon] != ':') {
    return std::unexpected(std::string("relative URL without a base"));
  }
  url.scheme = encoding::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query first: neither can hold the other's marker in a way
  // that matters to the split ("#" ends the query, "?" may stand in a
  // fragment).
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode_with(rest.substr(hash + 1), kFragmentKeeps);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode_with(rest.substr(question + 1), kQueryKeeps);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with("//")) {
    // No authority: an opaque path (or a path) and no host.
    url.path = rest.starts_with('/') ? normalised_path(encode_with(rest, kPathKeeps))
                                     : encode_with(rest, kC0ControlSet);
    return url;
  }
  rest.remove_prefix(2);
  const std::size_t authority_end = rest.find('/');
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos)
    url.path = normalised_path(encode_with(rest.substr(authority_end), kPathKeeps));

  // Credentials end at the last "@"; an earlier "@" belongs to them.
  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::unexpected(std::string("empty host"));
    const auto split = userinfo.find(':');
    url.username = encode_with(userinfo.substr(0, split), kUserinfoKeeps);
    if (split != std::string_view::npos) {
      std::string password = encode_with(userinfo.substr(split + 1), kUserinfoKeeps);
      if (!password.empty()) url.password = std::move(password);
    }
  }

  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host = host_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    if (host.empty()) return std::unexpected(std::string("empty host"));
    const std::string_view digits = host_port.substr(port_colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (!digits.empty()) url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return url;

  const auto parsed = records::parse_url_host(host, false);
  if (!parsed) {
    return std::unexpected(std::string(host.starts_with('[') ? "invalid IPv6 address" : "invalid domain character"));
  }
  switch (parsed->kind) {
    case records::UrlHostKind::Ipv6:
      url.host = "[" + ipv6_text(parsed->address->bytes) + "]";
      break;
    case records::UrlHostKind::Empty:
      break;
    default:
      url.host = parsed->name;
      break;
  }
  return url;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return utf8_replace_invalid(percent_decode_bytes(text)); }

std::expected<std::string, std::string> percent_decode_utf8(std::string_view text) {
  std::string bytes = percent_decode_bytes(text);
  const std::size_t bad = encoding::utf8_invalid_offset(bytes);
  if (bad != std::string_view::npos) return std::unexpected(fmt::format("invalid utf-8 sequence at byte {}", bad));
  return bytes;
}

}  // namespace vexo::core::zavira_url_parser
