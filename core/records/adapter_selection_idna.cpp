// The lookup form of a user-given name: the host parser of the URL Standard
// (percent-decoding, domain to ASCII by UTS #46, the forbidden code points,
// the IPv4 reading of a name that ends in a number), kept to what a DNS
// lookup needs.

#include "core/records/adapter_selection.hpp"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <boost/url/pct_string_view.hpp>

#include "core/encoding/text.hpp"

namespace vexo::core::records {
namespace {

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The URL Standard's forbidden domain code points that can remain after the
// ASCII conversion.
bool forbidden_in_domain(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && encoding::ascii_iequals(label.substr(0, 4), "xn--");
}

// Domain to ASCII with the URL Standard's options (no hyphen or length
// checks). An ASCII name without "xn--" labels only needs lower-casing;
// libidn2 would refuse hyphens in the third and fourth place, which plain
// host names may have.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain)) {
    bool ace = false;
    for (std::size_t start = 0;;) {
      auto dot = domain.find('.', start);
      ace = ace || starts_with_ace_prefix(std::string_view(domain).substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!ace) return encoding::ascii_lower(domain);
  }
  if (domain.find('\0') != std::string::npos) return std::nullopt;  // libidn2 reads up to a NUL
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return encoding::ascii_lower(out);
}

// The URL Standard reads a host whose last label (a trailing empty one
// aside) is a number as an IPv4 address, and fails it when that does not
// parse; neither is a name to look up.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  auto digits = [](std::string_view s, auto is_digit) { return std::ranges::all_of(s, is_digit); };
  if (digits(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return digits(last.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_lookup_name(std::string_view name) {
  auto trimmed = encoding::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  // A malformed escape leaves a "%", which a host may not hold.
  auto escaped = boost::urls::make_pct_string_view(trimmed);
  if (!escaped) return std::nullopt;
  auto ascii = domain_to_ascii(escaped->decode());
  if (!ascii || ascii->empty() || std::ranges::any_of(*ascii, forbidden_in_domain)) return std::nullopt;
  if (ends_in_number(*ascii)) return std::nullopt;
  if (ascii->ends_with('.')) ascii->pop_back();
  if (ascii->empty()) return std::nullopt;
  return ascii;
}

}  // namespace vexo::core::records
