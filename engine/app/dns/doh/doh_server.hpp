#pragma once
// DNS over HTTPS server side on HTTP/2 (nghttp2): one accepted connection
// whose TLS handshake is done. A request is DNS over HTTPS only when its
// path is the configured one, its scheme https, its authority's host the
// configured host name (when one is set), its content type
// "application/dns-message" and its Accept lists "application/dns-message"
// or "application/*"; others get an HTTP error status and never reach the
// handler. POST carries the message as the body, GET as the "dns"
// parameter (base64url).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "engine/app/dns/server_types.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::dns {

struct DohServerOptions {
  std::optional<std::string> hostname;
  std::string path = "/dns-query";
  // A connection that completes no request for this long is closed.
  std::chrono::milliseconds request_timeout{5000};
};

// Serves the connection until the client ends it, an error, or the
// time-out; every request is answered through `handler`.
boost::asio::awaitable<void> serve_doh_connection(stream::ProxyStreamPtr tls, session::SocketAddr client,
                                                  DohServerOptions options, DnsRequestHandler handler);

}  // namespace vexo::engine::dns
