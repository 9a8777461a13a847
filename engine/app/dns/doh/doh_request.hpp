#pragma once
// The DNS-over-HTTPS request rules without any I/O: what the HTTP/2 server
// session collected of one request (its pseudo-headers, the headers it
// looks at, the body) is checked here and turned into the DNS message, or
// into the HTTP status that refuses it. Also the media-type tests the
// client applies to answers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns::doh {

inline constexpr std::string_view kDnsMessageType = "application/dns-message";
// A DNS message never exceeds what its 16-bit length can count.
inline constexpr std::size_t kMaxDnsMessage = 65535;

struct DohRequestHead {
  std::string method;
  std::string scheme;
  std::string authority;  // ":authority", or "host" when it is missing
  std::string path;       // with its query
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::uint64_t> content_length;
};

struct DohRequestRules {
  std::optional<std::string> hostname;
  std::string path = "/dns-query";
  // "https" on every real listener; a session served on a plain stream
  // (tests) sees "http".
  std::string scheme = "https";
};

struct DohRefusal {
  int status = 400;
  std::string reason;
};

enum class DohMethod : std::uint8_t { Get, Post };

// The head alone, as soon as the headers are in. For GET the answer also
// carries the message bytes of the "dns" parameter.
struct DohAccepted {
  DohMethod method = DohMethod::Post;
  Bytes get_message;
};
std::expected<DohAccepted, DohRefusal> check_doh_head(const DohRequestHead& head, const DohRequestRules& rules);

// The message bytes (POST body or GET parameter) as a DNS message.
std::expected<DnsMessage, DohRefusal> decode_doh_message(std::span<const std::uint8_t> bytes);

// Whether a content type names "application/dns-message" (parameters and
// letter case aside).
bool is_dns_message_type(std::string_view content_type);
// Whether an Accept list takes "application/dns-message" or "application/*"
// (an entry with q=0 refuses).
bool accepts_dns_message(std::string_view accept);
// The host of an authority ("host", "host:port", "[v6]", "[v6]:port");
// none when it is malformed.
std::optional<std::string_view> authority_host(std::string_view authority);

}  // namespace vexo::engine::dns::doh
