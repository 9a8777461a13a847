#pragma once
// The DNS rules the core's own lookups share, over HTTPS and over plain
// UDP: the one-question query, when an answer message belongs to it, what
// its answer section gives, the address ranges that make an answer
// unusable, and the error value of a failed lookup. The messages
// themselves go through the engine's codec (engine/dns/dns_message.hpp).
//
// No error text carries the asked name or an address: lookup failures end
// up in logs.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/dns_message.hpp"

namespace vexo::core::doh {

using Address = boost::asio::ip::address;

// The asked family: A (IPv4) or AAAA (IPv6).
enum class Family : std::uint8_t { V4, V6 };

// 1 for V4, 28 for V6.
std::uint16_t record_type(Family family);
// An IPv4-mapped IPv6 address belongs to V6: it came in an AAAA record.
bool in_family(const Address& address, Family family);

enum class LookupErrorKind : std::uint8_t {
  InvalidName,    // the name gives no query (not a DNS name, or the root)
  Client,         // the HTTPS client could not be made (`code`: its DohFailure code)
  Transport,      // a socket operation, or the HTTP exchange otherwise
  ConnectFailed,  // no connection to the DNS-over-HTTPS endpoint
  TlsFailed,      // TLS with the endpoint could not be set up, or it failed
  HttpStatus,     // a status outside 200 to 299 (in `code`)
  TooLarge,       // an answer body past the cap
  Malformed,      // an answer that does not decode, or does not answer the query
  ResponseCode,   // a response code other than NOERROR and NXDOMAIN (in `code`)
  TimedOut,       // the time limit passed first
};

struct LookupError {
  LookupErrorKind kind = LookupErrorKind::Transport;
  std::string text;
  std::uint16_t code = 0;  // the status, response code or DohFailure code
  bool operator==(const LookupError&) const = default;
};

using LookupResult = std::expected<std::vector<Address>, LookupError>;

LookupError timed_out_error();

// One standard query: the id, recursion desired, one question for the name
// with the family's type, class IN.
struct DnsQuery {
  engine::dns::DnsQuestion question;
  std::uint16_t id = 0;
  engine::dns::Bytes wire;
};

// Fails (InvalidName) for a name that does not parse as a DNS name, for the
// root name, and for a name that cannot be encoded.
std::expected<DnsQuery, LookupError> make_query(std::string_view name, Family family, std::uint16_t id);

// What `message` says about `query`: none when it is no answer to it (not
// a response, another id, or a question section entry that is not the
// asked name, type and class; an empty question section passes). For an
// answer: NOERROR gives the addresses of the answer records of the asked
// family in their order (none when truncated), NXDOMAIN an empty list, any
// other response code the error ResponseCode.
std::optional<LookupResult> answer_to(const engine::dns::DnsMessage& message, const DnsQuery& query);

// ---- Address ranges ----

// The ranges that make a DNS-over-HTTPS answer unusable for a subscription
// host: 0.0.0.0/8, 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 100.64.0.0/10, 169.254.0.0/16, ::/128, ::1/128, fc00::/7, fe80::/10. An
// IPv4-mapped IPv6 address is tested as its IPv4 address.
bool is_unusable_doh_address(const Address& address);

// Local addresses, which no public name should resolve to: 127.0.0.0/8,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16,
// ::1/128, fc00::/7, fe80::/10 (IPv4-mapped tested as IPv4).
bool is_local_address(const Address& address);

// 198.18.0.0/15, where the engine's fake-IP addresses live (IPv4-mapped
// tested as IPv4).
bool is_fake_ip_address(const Address& address);

}  // namespace vexo::core::doh
