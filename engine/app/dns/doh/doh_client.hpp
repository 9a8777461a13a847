#pragma once
// DNS over HTTPS client (RFC 8484) on one HTTP/2 connection (nghttp2): each
// query is a POST of the DNS message to `path` with content type and
// accepted type "application/dns-message"; queries share the connection
// as concurrent streams.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "engine/app/dns/client/dns_connection.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::dns {

struct DohClientOptions {
  // The ":authority" of every request: the server name (and port when it
  // is not 443).
  std::string authority;
  std::string path = "/dns-query";
};

// Starts the HTTP/2 session over `tls` (the TLS handshake is done and "h2"
// was negotiated) and answers the connection; its background task runs on
// the calling executor until the peer ends the session or close() is
// called.
boost::asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_doh(stream::ProxyStreamPtr tls,
                                                                                 DohClientOptions options);

}  // namespace vexo::engine::dns
