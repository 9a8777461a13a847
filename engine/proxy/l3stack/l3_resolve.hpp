#pragma once
// One exchange with one of the tunnel's name servers, as l3_resolve makes
// up to three of them.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "engine/proxy/l3stack/l3_stack.hpp"

namespace vexo::engine::proxy::l3stack {

inline constexpr std::chrono::milliseconds kL3DnsExchangeLimit{1500};
inline constexpr int kL3DnsAttempts = 3;

struct L3LookupFound {
  session::IpAddr address;
  std::uint32_t ttl = 0;
  friend bool operator==(const L3LookupFound&, const L3LookupFound&) = default;
};
// The server answered without an address of the type (or no query could
// be built for the name): asking again will not help.
struct L3LookupNoRecord {
  friend bool operator==(const L3LookupNoRecord&, const L3LookupNoRecord&) = default;
};
// Nothing usable in time, a failed response, or the socket is gone.
struct L3LookupNoAnswer {
  friend bool operator==(const L3LookupNoAnswer&, const L3LookupNoAnswer&) = default;
};
using L3LookupResult = std::variant<L3LookupFound, L3LookupNoRecord, L3LookupNoAnswer>;

// `type`: dns::rtype::A or dns::rtype::AAAA.
boost::asio::awaitable<L3LookupResult> l3_dns_exchange(L3Stack& stack, std::string host, session::SocketAddr server,
                                                       std::uint16_t type);

}  // namespace vexo::engine::proxy::l3stack
