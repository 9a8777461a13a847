#pragma once
// One DNS-over-HTTPS exchange (RFC 8484): the query in wire form POSTed to
// one resolver endpoint, the answer read back and checked against the
// query. The addresses come back unfiltered; the callers judge them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/doh/dns_rules.hpp"
#include "core/doh/doh_http_client.hpp"

namespace vexo::core::doh {

inline constexpr std::string_view kDnsMessageType = "application/dns-message";
// The longest answer body taken: a DNS message cannot be longer.
inline constexpr std::size_t kMaxDohAnswer = 65535;

// POSTs `query` to `endpoint` (an https URL) through `client`, with
// "content-type" and "accept" set to "application/dns-message". Fails with
// HttpStatus for a status outside 200 to 299 (a redirect included: it is
// not followed), TooLarge for a body past kMaxDohAnswer, Malformed for a
// body that does not decode or does not answer the query, ResponseCode as
// answer_to says, and for a failed exchange the kind its DohFailure gives
// (lookup_error); TimedOut when `limit` (the whole exchange) passes first.
boost::asio::awaitable<LookupResult> doh_query(DohHttpClientPtr client, std::string endpoint, DnsQuery query,
                                               std::chrono::nanoseconds limit);

// A failed exchange as a lookup's error: TimedOut, TlsFailed,
// ConnectFailed, HttpStatus (the status in `code`), Transport for
// other_failure, Malformed for bad_answer.
LookupError lookup_error(const DohFailure& failure, std::string text);

// The DohFailure a lookup error stands for; none for the errors that are
// no failed exchange (InvalidName, ResponseCode).
std::optional<DohFailure> doh_failure_of(const LookupError& error);

}  // namespace vexo::core::doh
