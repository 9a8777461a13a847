/*
 * Finds the host of a URL and sorts it into domain, IPv4, IPv6, opaque or empty. url_host cleans
 * the text with prepare_url_input, reads the scheme, cuts out the authority, drops credentials and
 * port, and passes what is left to parse_url_host. That function decodes and converts domains
 * first and tests for IPv4 last, because a number may only show after decoding. lookup_host_name
 * uses the same parser for a bare host, and url_host_text turns a result back into text. Malformed
 * input gives none.
 */
#include "core/records/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"

namespace vexo::core::records {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Compares exactly, so the caller lower-cases the scheme first. The answer decides whether a
// backslash counts as a slash and whether the host is read as a domain or kept opaque.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "%" is not in this list, so an opaque host may keep its escapes; the domain check below adds it.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Of the forbidden domain code points, those that can remain after the
// ASCII conversion.
bool is_forbidden_domain_code_point(char c) {
  // Where char is signed, a byte from 0x80 up is negative and would pass as a control character
  // without this cast.
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Gives at least one part, so callers may use back(): "" gives one empty part, "a." gives "a" and
// an empty one.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The standard's IPv4 number parser: decimal, "0x" hexadecimal or leading-0
// octal. Values are capped above 2^32, which is too large for every use.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is removed before the digits are read, so "0x" alone is 0. A single "0" stays
  // decimal, and "08" fails because 8 is no octal digit.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = encoding::hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Capping at each step keeps the product far below 64 bits however long the text is.
    value = std::min(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit), kCap);
  }
  return value;
}

// The standard's "ends in a number": the last label (before one trailing
// empty label) is all digits, or reads as an IPv4 number ("0x1F").
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    // A single empty part means the domain itself is empty.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Asked apart from ipv4_number, which refuses "09" as octal. Such a name still counts as ending
  // in a number, so parse_url_host rejects it instead of taking it for a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// The standard's IPv4 parser, on a domain that ends in a number.
std::optional<IpBytes> parse_url_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave: with two parts it must be below 2^24, with
  // four below 2^8.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t value = numbers.back();
  // "1.256" starts from 256 and adds 1 << 24, giving 0x01000100, which is 1.0.1.0.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return IpBytes::v4_of({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                         static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    // The case is ignored because this runs before the name is lower-cased.
    if (label.size() >= 4 && encoding::ascii_iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// Domain to ASCII with the standard's lenient settings (no hyphen or length
// checks): an ASCII name without "xn--" labels is only lower-cased, as
// libidn2 would refuse hyphens in the third and fourth place, which plain
// host names may have; anything else goes through UTS #46
// (non-transitional), which also checks the "xn--" labels and refuses bytes
// that are not UTF-8.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !has_ace_label(domain)) return encoding::ascii_lower(domain);
  if (domain.find('\0') != std::string::npos) return std::nullopt;  // libidn2 reads up to a NUL
  char* output = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes ownership right after the call, so each return below frees the buffer. The returned
  // string is built before that happens.
  std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || output == nullptr || *output == '\0') return std::nullopt;
  return encoding::ascii_lower(output);
}

// Encodes byte by byte, so U+00E9 becomes "%C3%A9". A "%" passes unchanged, which keeps existing
// escapes from being encoded twice.
std::string percent_encode_c0(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

}  // namespace

std::string prepare_url_input(std::string_view raw) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  // Tabs and line breaks go from the inside as well, so a scheme broken across two lines still
  // reads as one. Inner spaces stay.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<UrlHost> parse_url_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 2) return std::nullopt;
    auto inner = host.substr(1, host.size() - 2);
    auto v6 = boost::urls::parse_ipv6_address(boost::urls::string_view(inner.data(), inner.size()));
    if (!v6) return std::nullopt;
    IpBytes ip;
    ip.v6 = true;
    auto bytes = v6->to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    return UrlHost{UrlHostKind::Ipv6, {}, ip};
  }
  if (!special) {
    if (std::any_of(host.begin(), host.end(), is_forbidden_host_code_point)) return std::nullopt;
    return UrlHost{UrlHostKind::Opaque, percent_encode_c0(host), std::nullopt};
  }
  // A malformed escape would leave a "%", which a domain may not hold.
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(host.data(), host.size()));
  if (!escaped) return std::nullopt;
  // Decoding comes before the forbidden check, so "ex%61mple.com" becomes "example.com", while
  // "a%2Fb" turns into "a/b" and is refused.
  auto ascii = domain_to_ascii(escaped->decode());
  if (!ascii || std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_url_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return UrlHost{UrlHostKind::Ipv4, {}, *v4};
  }
  return UrlHost{UrlHostKind::Domain, std::move(*ascii), std::nullopt};
}

std::optional<UrlHost> url_host(std::string_view url) {
  // The views below point into this string, so it has to be a named local that lives to the end of
  // the function.
  const std::string input = prepare_url_input(url);
  std::string_view text(input);
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  // Without a scheme the text is a relative reference, and there is no base.
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  const std::string scheme = encoding::ascii_lower(text.substr(0, colon));
  const bool special = is_special_scheme(scheme);
  std::string_view rest = text.substr(colon + 1);

  if (scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
    auto host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (is_windows_drive_letter(host)) return std::nullopt;  // a path, no host
    if (host.empty()) return UrlHost{};
    auto parsed = parse_url_host(host, true);
    // "localhost" gives the same result as a file URL with no host.
    if (parsed && parsed->kind == UrlHostKind::Domain && parsed->name == "localhost") return UrlHost{};
    return parsed;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;  // an opaque path: no host
    rest.remove_prefix(2);
  }
  auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  // Credentials end at the last "@".
  auto at = authority.rfind('@');
  auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Credentials must be followed by a host, whatever the scheme, although a plain empty host may
  // be accepted below.
  if (at != std::string_view::npos && host_port.empty()) return std::nullopt;

  // Colons inside brackets belong to an IPv6 address. In "[::1]:8080" the port colon is the one at
  // index 5.
  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  auto host = host_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    // An empty port is allowed: "https://host:/".
    auto port = host_port.substr(port_colon + 1);
    // A port without a host is refused for each scheme that gets here.
    if (host.empty() || (!port.empty() && !parse_port(port))) return std::nullopt;
  }
  if (host.empty()) {
    if (special) return std::nullopt;
    return UrlHost{};
  }
  return parse_url_host(host, special);
}

// The IPv4 and IPv6 cases read address unchecked, so a host of those kinds must hold one, as
// parse_url_host sees to.
std::string url_host_text(const UrlHost& host) {
  switch (host.kind) {
    case UrlHostKind::Domain:
    case UrlHostKind::Opaque:
      return host.name;
    case UrlHostKind::Ipv4:
      return ip_address_text(*host.address);
    case UrlHostKind::Ipv6:
      return std::string("[").append(ip_address_text(*host.address)).append("]");
    case UrlHostKind::Empty:
      break;
  }
  return {};
}

std::optional<std::string> lookup_host_name(std::string_view text) {
  auto host = parse_url_host(encoding::trim_white_space(text), true);
  if (!host || host->kind != UrlHostKind::Domain) return std::nullopt;
  std::string name = std::move(host->name);
  // One trailing dot is removed, so "example.com." and "example.com" give the same name. A lone
  // "." becomes empty and is refused below.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace vexo::core::records
