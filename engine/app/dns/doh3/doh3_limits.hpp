#pragma once
// The bounds of one DNS-over-HTTP/3 listener, and the server made with
// them (make_doh3_server uses the defaults; tests shorten the times).

#include <chrono>
#include <cstddef>

#include "engine/app/dns/doh3/doh3_server.hpp"

namespace vexo::engine::dns {

struct Doh3Limits {
  // Initial packets of new clients beyond this many connections are dropped.
  std::size_t max_connections = 256;
  // Request streams a client may have open at once on one connection.
  std::size_t max_streams = 32;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
};

std::expected<Doh3ServerPtr, std::string> make_doh3_server(boost::asio::ip::udp::socket socket,
                                                           const DnsServerIdentity& identity,
                                                           std::optional<std::string> hostname,
                                                           DnsRequestHandler handler, Doh3Limits limits);

}  // namespace vexo::engine::dns
