/*
 * Turns an HTTP request for DNS over HTTPS into the raw DNS message it carries, or into the status
 * code to refuse it with. Checks run in a fixed order: method, path, scheme, host, Accept, and
 * then the message itself, from the body for POST or from the query string for GET. The first
 * check that fails decides the status. The helpers keep no state and cut views out of the caller's
 * strings; bytes are copied only for the final message.
 */
#include "engine/app/dns/doh3/doh_request.hpp"

#include "core/encoding/base64.hpp"
#include "core/encoding/text.hpp"

namespace vexo::engine::dns {

namespace {

constexpr std::string_view kDnsMessageType = "application/dns-message";

// Strips only space and tab, the optional whitespace of HTTP fields. A blank value becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Makes "dns.example." equal to "dns.example". Only one dot is removed.
std::string_view without_final_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// The media type of a Content-Type value, parameters cut off.
std::string_view media_type(std::string_view value) { return trim(value.substr(0, value.find(';'))); }

// Whether one media range of Accept takes DNS messages; "q=0" says it
// does not.
bool range_accepts_dns(std::string_view range) {
  const auto semi = range.find(';');
  const std::string_view type = trim(range.substr(0, semi));
  if (!encoding::ascii_iequals(type, kDnsMessageType) && !encoding::ascii_iequals(type, "application/*")) return false;
  std::string_view params = semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1);
  while (!params.empty()) {
    const auto next = params.find(';');
    const std::string_view param = trim(params.substr(0, next));
    // Other parameters are passed over. The length test ensures that something follows "q=".
    if (param.size() > 2 && encoding::ascii_fold(param[0]) == 'q' && param[1] == '=') {
      const std::string_view q = trim(param.substr(2));
      // Only zeros and dots mean a weight of zero: "0" and "0.000" refuse, while "0.5" contains a
      // 5 and is taken.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) return false;
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return true;
}

bool accepts_dns(std::string_view accept) {
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    // One accepting range is enough, whatever the others say.
    if (range_accepts_dns(accept.substr(0, comma))) return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

// The value of the "dns" parameter of a query string, still encoded.
std::optional<std::string_view> dns_parameter(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The pair must begin with the name, so "xdns=A" does not match. In "a=1&dns=AAAB" the result
    // is "AAAB"; with duplicates the first one wins.
    if (pair.starts_with("dns=")) return pair.substr(4);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Splits off the port and returns a view into the argument, which must outlive it. Nothing is
// returned for user information, an empty host or a malformed port.
std::optional<std::string_view> authority_host(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8443" the bracket closes at index 4, giving host "::1" and rest ":8443". An IPv6
    // address without brackets fails further down, as its second colon is not a digit.
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // A colon and up to five digits; a colon alone passes as an empty port.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    if (rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  return host;
}

std::expected<Bytes, int> doh_request_message(const DohRequestHead& head, std::span<const std::uint8_t> body,
                                              const std::optional<std::string>& hostname, std::string_view path) {
  const bool get = head.method == "GET";
  if (!get && head.method != "POST") return std::unexpected(doh_status::kMethodNotAllowed);
  const auto question = head.path.find('?');
  // Without a question mark the position is npos and the whole path is compared.
  if (std::string_view(head.path).substr(0, question) != path) return std::unexpected(doh_status::kNotFound);
  if (!encoding::ascii_iequals(head.scheme, "https")) return std::unexpected(doh_status::kBadRequest);
  // Without a configured hostname the authority is not looked at.
  if (hostname) {
    const auto host = authority_host(head.authority);
    if (!host || !encoding::ascii_iequals(without_final_dot(*host), without_final_dot(*hostname))) {
      return std::unexpected(doh_status::kMisdirected);
    }
  }
  if (!accepts_dns(head.accept)) return std::unexpected(doh_status::kNotAcceptable);
  if (!get) {
    if (!encoding::ascii_iequals(media_type(head.content_type), kDnsMessageType)) {
      return std::unexpected(doh_status::kUnsupportedType);
    }
    // Size is tested before the copy, so an oversized body costs no allocation.
    if (body.size() > kMaxDohMessage) return std::unexpected(doh_status::kTooLarge);
    if (body.empty()) return std::unexpected(doh_status::kBadRequest);
    return Bytes(body.begin(), body.end());
  }
  // A GET carries its message in the query alone; its body is ignored.
  if (question == std::string::npos) return std::unexpected(doh_status::kBadRequest);
  const auto encoded = dns_parameter(std::string_view(head.path).substr(question + 1));
  if (!encoded || encoded->empty()) return std::unexpected(doh_status::kBadRequest);
  // Four base64 characters carry three bytes: anything longer cannot be
  // one DNS message, and is refused before it is decoded.
  if (encoded->size() > (kMaxDohMessage + 2) / 3 * 4) return std::unexpected(doh_status::kTooLarge);
  // The value comes from a URL, hence the URL-safe alphabet and padding that may be left out.
  auto wire = encoding::base64_decode(*encoded, encoding::Base64Alphabet::UrlSafe, encoding::Base64Padding::Optional);
  if (!wire || wire->empty()) return std::unexpected(doh_status::kBadRequest);
  // Still needed, since the length test rounds up to whole groups: with a limit of 10 bytes it
  // lets 16 characters through, which can decode to 12.
  if (wire->size() > kMaxDohMessage) return std::unexpected(doh_status::kTooLarge);
  return *std::move(wire);
}

}  // namespace vexo::engine::dns
