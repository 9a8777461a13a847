#pragma once
// A hop through an HTTP proxy: a TCP connection to the proxy (optionally
// from a chosen source address) and a CONNECT to the destination, after
// which the stream carries the request as if it were direct. The download
// client takes it as the outbound of a request; the core uses it to reach
// the running engine's mixed port, where a source of 127.0.0.2 is routed
// through the selected proxy.
//
// Its error texts name the proxy and the destination's host and port only.

#include <cstddef>
#include <optional>

#include "engine/session/session.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::http {

// The longest answer head of the proxy read.
inline constexpr std::size_t kMaxConnectAnswer = 16 * 1024;

struct HttpProxyHop {
  session::SocketAddr proxy;
  // The local address the connection is made from; none: the system's.
  std::optional<session::IpAddr> source;
};

// An outbound ("HTTP-PROXY") that opens TCP streams through the hop; no UDP.
// Fails with "proxy connect: …", "proxy bind: …", "proxy answered {status
// line}" or "proxy answer: …".
stream::OutboundHandlerPtr http_proxy_hop(HttpProxyHop hop);

}  // namespace vexo::engine::http
