/*
 * Decides whether an HTTP request is a valid DNS-over-HTTPS query and which status refuses it.
 * check_doh_head tests the headers in a fixed order, so the first broken rule picks the status;
 * for GET it also decodes the "dns" parameter into bytes. decode_doh_message then turns those
 * bytes, or a POST body, into a DNS message. The parsing helpers return views into the caller's
 * text, which must outlive them.
 */
#include "engine/app/dns/doh/doh_request.hpp"

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"

namespace vexo::engine::dns::doh {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of one list entry, and whether its parameters refuse it
// ("q=0", "q=0.0", ...).
struct MediaEntry {
  std::string_view type;
  bool refused = false;
};

MediaEntry media_entry(std::string_view entry) {
  auto semi = entry.find(';');
  // The type is taken before the loop shortens the entry. In "application/dns-message; q=0" the
  // semicolon is at 23; the loop then sees " q=0", trims it and finds the value "0", so the entry
  // is refused.
  MediaEntry out{trim(entry.substr(0, semi))};
  while (semi != std::string_view::npos) {
    entry.remove_prefix(semi + 1);
    semi = entry.find(';');
    const auto param = trim(entry.substr(0, semi));
    if (param.size() >= 2 && encoding::ascii_fold(param[0]) == 'q' && param[1] == '=') {
      const auto value = param.substr(2);
      // A value made of nothing but zeros and dots is zero: "0.000" refuses, "0.5" does not
      // because of the 5, and an empty value does not either.
      out.refused = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
    }
  }
  return out;
}

// The value of the first `name` parameter of a query string.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Without "=" the whole pair is the name, so a bare "dns" gives an empty value, not none. In
    // "a=1&dns=AAAA" the first pair is skipped and "AAAA" is returned. There is no
    // percent-decoding.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::unexpected<DohRefusal> refuse(int status, std::string reason) {
  return std::unexpected(DohRefusal{status, std::move(reason)});
}

}  // namespace

bool is_dns_message_type(std::string_view content_type) {
  return encoding::ascii_iequals(media_entry(content_type).type, kDnsMessageType);
}

bool accepts_dns_message(std::string_view accept) {
  for (;;) {
    const auto comma = accept.find(',');
    // Without a comma, substr takes all the remaining text, so the last entry is tested before the
    // loop gives up. An empty list is one empty entry and matches nothing.
    const auto entry = media_entry(accept.substr(0, comma));
    if (!entry.refused && (encoding::ascii_iequals(entry.type, kDnsMessageType) ||
                           encoding::ascii_iequals(entry.type, "application/*"))) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> authority_host(std::string_view authority) {
  // Userinfo is not allowed in an HTTP/2 authority.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8443" gives host "::1"
  // and rest ":8443". An empty "[]" is malformed.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves ":1"
    // as its port, which is not all digits.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty()) return std::nullopt;
  }
  if (!rest.empty()) {
    // Rejects text directly after the bracket, as in "[::1]x".
    if (rest.front() != ':') return std::nullopt;
    const auto port = rest.substr(1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  return host;
}

std::expected<DohAccepted, DohRefusal> check_doh_head(const DohRequestHead& head, const DohRequestRules& rules) {
  DohAccepted out;
  if (head.method == "POST") out.method = DohMethod::Post;
  else if (head.method == "GET") out.method = DohMethod::Get;
  else return refuse(405, "method not allowed");

  const auto question = head.path.find('?');
  // Without a "?" the position is npos and the whole path is compared. The match is exact and
  // respects letter case.
  if (std::string_view(head.path).substr(0, question) != rules.path) return refuse(404, "not found");
  if (head.scheme != rules.scheme) return refuse(400, "wrong scheme");
  // With no hostname in the rules, the authority is not looked at at all.
  if (rules.hostname) {
    const auto host = authority_host(head.authority);
    if (!host) return refuse(400, "bad authority");
    // A trailing dot names the same host.
    auto want = std::string_view(*rules.hostname);
    auto got = *host;
    if (want.ends_with('.')) want.remove_suffix(1);
    if (got.ends_with('.')) got.remove_suffix(1);
    if (!encoding::ascii_iequals(got, want)) return refuse(421, "wrong authority");
  }
  if (!head.accept || !accepts_dns_message(*head.accept)) return refuse(406, "not acceptable");

  if (out.method == DohMethod::Post) {
    if (!head.content_type || !is_dns_message_type(*head.content_type)) return refuse(415, "unsupported media type");
    // A missing length passes here; decode_doh_message measures the body itself.
    if (head.content_length && *head.content_length > kMaxDnsMessage) return refuse(413, "message too large");
    return out;
  }
  // A GET has no body; a content type it names anyway must still be ours.
  if (head.content_type && !is_dns_message_type(*head.content_type)) return refuse(415, "unsupported media type");
  const auto query = question == std::string::npos ? std::string_view{}
                                                   : std::string_view(head.path).substr(question + 1);
  const auto dns = query_parameter(query, "dns");
  if (!dns || dns->empty()) return refuse(400, "missing dns parameter");
  // Four characters carry three bytes: longer texts cannot be a message.
  if (dns->size() > (kMaxDnsMessage + 2) / 3 * 4) return refuse(413, "message too large");
  auto bytes = encoding::base64_decode(*dns, encoding::Base64Alphabet::UrlSafe, encoding::Base64Padding::Optional);
  if (!bytes) return refuse(400, "bad dns parameter");
  out.get_message = std::move(*bytes);
  return out;
}

// The size tests come before the decoder runs, and they matter most for a POST body, which
// check_doh_head has not seen.
std::expected<DnsMessage, DohRefusal> decode_doh_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return refuse(400, "empty message");
  if (bytes.size() > kMaxDnsMessage) return refuse(413, "message too large");
  auto message = decode_dns_message(bytes);
  if (!message) return refuse(400, std::string("bad message: ") + std::string(dns_error_text(message.error())));
  return std::move(*message);
}

}  // namespace vexo::engine::dns::doh
