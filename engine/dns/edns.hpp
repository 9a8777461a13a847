#pragma once
// EDNS option lists (RFC 6891) and the two options the engine writes or
// strips: the client subnet (RFC 7871) and Padding (RFC 7830); plus the
// empty response the resolver and the listeners start their answers from.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

namespace edns_option {
inline constexpr std::uint16_t CLIENT_SUBNET = 8;
inline constexpr std::uint16_t PADDING = 12;
}  // namespace edns_option

struct EdnsOption {
  std::uint16_t code = 0;
  Bytes data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The options of an OPT record's option list, in order.
std::expected<std::vector<EdnsOption>, DnsError> parse_edns_options(std::span<const std::uint8_t> wire);
Bytes encode_edns_options(std::span<const EdnsOption> options);

// Whether the message's OPT record carries an option of `code`.
bool has_edns_option(const DnsMessage& message, std::uint16_t code);
// Removes every Padding option from the message's OPT record (if any).
void remove_edns_padding(DnsMessage& message);
// Adds a client-subnet option for `address`/`prefix` (host bits cleared,
// scope prefix 0), creating the OPT record when the message has none.
void add_client_subnet(DnsMessage& message, const boost::asio::ip::address& address, std::uint8_t prefix);

// A new response to `request`: its id, op code, questions, RD and CD bits,
// QR set, RA and AA from the arguments, rcode NOERROR, no records, and the
// request's OPT record without Padding.
DnsMessage build_response_for(const DnsMessage& request, bool recursion_available, bool authoritative);

}  // namespace vexo::engine::dns
