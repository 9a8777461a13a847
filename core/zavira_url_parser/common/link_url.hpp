#pragma once
// The URL reading every share-link reader uses: the WHATWG URL rules as
// they apply to these non-special schemes ("vless", "trojan", ...), read
// through Boost.URL. Leading and trailing C0 controls and spaces are
// ignored, tabs and line breaks inside are removed, the host stays opaque
// (case and percent-escapes as written) except a bracketed IPv6 address,
// which is checked and written in its short form with its brackets. Bytes
// that are not UTF-8 read as U+FFFD, as the Standard reads code points.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::core::zavira_url_parser {

struct LinkUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-escapes kept); empty when none
  // As written; none when the URL has no password or an empty one.
  std::optional<std::string> password;
  // The host as the URL holds it ("[2001:db8::1]" for IPv6); none when the
  // URL has no host or an empty one.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // none when absent or empty
  std::string path;                     // as written
  std::optional<std::string> query;     // without "?", as written
  std::optional<std::string> fragment;  // without "#", as written
  bool operator==(const LinkUrl&) const = default;
};

// The URL, or a lower-case reason such as "invalid port number" or "empty
// host" for the caller to put behind its "<scheme>: ".
std::expected<LinkUrl, std::string> parse_link_url(std::string_view text);

// Percent-decoding to bytes; "%" not followed by two hex digits stays as it
// is, and "+" stays "+".
std::string percent_decode_bytes(std::string_view text);
// Percent-decoding to UTF-8, invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// Percent-decoding that requires the bytes to be UTF-8; the reason names the
// first bad byte ("invalid utf-8 sequence at byte 3").
std::expected<std::string, std::string> percent_decode_utf8(std::string_view text);

}  // namespace vexo::core::zavira_url_parser
