#pragma once
// One plain DNS lookup over UDP: a query with a random id to one server,
// stray datagrams ignored until the answer comes or the time runs out.
// The addresses come back unfiltered (the stub check must see local
// answers); the callers judge them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "core/doh/dns_rules.hpp"

namespace vexo::core::plain_dns {

using doh::Address;
using doh::Family;
using doh::LookupError;
using doh::LookupErrorKind;
using doh::LookupResult;

inline constexpr std::size_t kReceiveBuffer = 4096;

// Binds a socket to 0.0.0.0:0 (an IPv4 server) or [::]:0 (an IPv6 one),
// connects it to `server` and sends the query. A datagram that does not
// decode or does not answer the query (answer_to: another id, another
// question) is ignored and the next awaited; the first answer ends the
// exchange. Fails with InvalidName for a name that gives no query, with
// Transport at once on a socket error, with TimedOut when `timeout` (the
// whole exchange) passes first.
boost::asio::awaitable<LookupResult> plain_dns_lookup(boost::asio::ip::udp::endpoint server, std::string name,
                                                      Family family, std::chrono::nanoseconds timeout);

}  // namespace vexo::core::plain_dns
