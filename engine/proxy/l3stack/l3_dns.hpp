#pragma once
// The DNS helpers of lookups sent through a packet tunnel: the query a
// lookup sends and the matcher that tells its answer among the datagrams
// that come back on the lookup's socket.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "engine/dns/dns_message.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::l3stack {

// One question with recursion desired, the name made fully qualified;
// none when the name does not parse or cannot be encoded.
std::optional<dns::Bytes> build_dns_query(std::uint16_t id, std::string_view name, std::uint16_t type,
                                          std::uint16_t klass);

// Not the answer: the wait goes on.
struct L3DnsSkip {
  friend bool operator==(const L3DnsSkip&, const L3DnsSkip&) = default;
};
// A response that failed (neither no error nor name error).
struct L3DnsFailure {
  std::uint16_t rcode = 0;  // with the upper bits from OPT when it has them
  friend bool operator==(const L3DnsFailure&, const L3DnsFailure&) = default;
};
struct L3DnsAnswer {
  std::optional<std::uint32_t> ttl;        // smallest of the answer records; none without any
  std::optional<session::IpAddr> address;  // first one of the wanted family
  friend bool operator==(const L3DnsAnswer&, const L3DnsAnswer&) = default;
};
using L3DnsMatch = std::variant<L3DnsSkip, L3DnsFailure, L3DnsAnswer>;

// Matches one datagram against the query `id`; `want_ipv6` picks AAAA
// records over A records.
L3DnsMatch l3_dns_answer(std::span<const std::uint8_t> datagram, std::uint16_t id, bool want_ipv6);

}  // namespace vexo::engine::proxy::l3stack
