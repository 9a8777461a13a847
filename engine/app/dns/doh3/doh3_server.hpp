#pragma once
// DNS over HTTPS on HTTP/3 (ngtcp2 + nghttp3, GnuTLS under QUIC): one UDP
// socket serving QUIC connections; requests follow the rules of the
// HTTP/2 DoH server (doh_server.hpp), over HTTP/3.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/dns/server_types.hpp"

namespace vexo::engine::dns {

class Doh3Server {
 public:
  virtual ~Doh3Server() = default;
  // Serves until close(); fails with the socket's error otherwise.
  virtual boost::asio::awaitable<std::expected<void, std::string>> serve() = 0;
  // Closes the socket and every connection; serve() then completes.
  virtual void close() = 0;
};
using Doh3ServerPtr = std::shared_ptr<Doh3Server>;

// Fails when GnuTLS refuses the identity.
std::expected<Doh3ServerPtr, std::string> make_doh3_server(boost::asio::ip::udp::socket socket,
                                                           const DnsServerIdentity& identity,
                                                           std::optional<std::string> hostname,
                                                           DnsRequestHandler handler);

}  // namespace vexo::engine::dns
