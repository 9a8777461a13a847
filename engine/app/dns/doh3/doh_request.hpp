#pragma once
// Which HTTP requests are DNS over HTTPS (RFC 8484), and their DNS message:
// GET with the message in the "dns" query parameter (base64url) or POST
// with the message as the body. Only the request head and body are looked
// at, so the HTTP/3 listener (and any other HTTP listener) can share it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

// The request fields that decide; absent headers are empty.
struct DohRequestHead {
  std::string method;
  std::string path;  // with its query
  std::string scheme;
  std::string authority;
  std::string content_type;
  std::string accept;  // several Accept fields joined with ", "
};

// A DNS message is at most 65535 bytes (its TCP length prefix).
inline constexpr std::size_t kMaxDohMessage = 65535;

// HTTP statuses of the requests that are refused.
namespace doh_status {
inline constexpr int kBadRequest = 400;
inline constexpr int kNotFound = 404;
inline constexpr int kMethodNotAllowed = 405;
inline constexpr int kNotAcceptable = 406;
inline constexpr int kTooLarge = 413;
inline constexpr int kUnsupportedType = 415;
inline constexpr int kMisdirected = 421;
inline constexpr int kHeadersTooLarge = 431;
}  // namespace doh_status

// The DNS message in wire form, or the status that refuses the request.
// `hostname`, when set, is what the authority's host must name (letter case
// and a final dot aside). The message itself is not decoded here.
std::expected<Bytes, int> doh_request_message(const DohRequestHead& head, std::span<const std::uint8_t> body,
                                              const std::optional<std::string>& hostname,
                                              std::string_view path = "/dns-query");

// The host of an authority ("h", "h:443", "[::1]:443"), without brackets;
// none for an authority with user information or a broken form.
std::optional<std::string_view> authority_host(std::string_view authority);

}  // namespace vexo::engine::dns
