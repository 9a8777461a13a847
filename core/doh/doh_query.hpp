#pragma once
// One DNS-over-HTTPS exchange (RFC 8484): the query in wire form POSTed to
// one resolver endpoint, the answer read back and checked against the
// query. The addresses come back unfiltered; the callers judge them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/doh/dns_rules.hpp"
#include "engine/common/http/http_client.hpp"

namespace vexo::core::doh {

inline constexpr std::string_view kDnsMessageType = "application/dns-message";
// The longest answer body taken: a DNS message cannot be longer.
inline constexpr std::size_t kMaxDohAnswer = 65535;

// POSTs `query` to `endpoint` (an https URL) through `client`, straight to
// the server, with "content-type" and "accept" set to
// "application/dns-message". Fails with HttpStatus for a status outside
// 200 to 299, TooLarge for a body past kMaxDohAnswer, Malformed for a body
// that does not decode or does not answer the query, ResponseCode as
// answer_to says, Transport for every failure of the exchange, TimedOut
// when `limit` (the whole exchange) passes first.
boost::asio::awaitable<LookupResult> doh_query(engine::http::EngineHTTPClientPtr client, std::string endpoint,
                                               DnsQuery query, std::chrono::nanoseconds limit);

}  // namespace vexo::core::doh
