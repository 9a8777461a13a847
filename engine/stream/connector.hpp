#pragma once
// Connector: how a protocol handler reaches its own server. The handler
// never opens the server connection itself: the engine's direct connector
// dials a socket, a proxy connector dials through another outbound (a
// dialer proxy, or the next hop of a relay).
//
// Coroutine operations take their arguments by reference; await them
// directly so that the arguments outlive the call.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dns {
class DnsResolver;
}

namespace vexo::engine::stream {

using ResolverPtr = std::shared_ptr<dns::DnsResolver>;
// The interface outbound sockets are pinned to; nullptr for none.
using InterfacePtr = std::shared_ptr<const session::OutboundInterface>;

class Connector {
 public:
  virtual ~Connector() = default;

  // "DirectConnector", "ProxyConnector { proxy: ... }".
  virtual std::string debug_text() const = 0;
  // A byte stream to host:port. The stream carries no chain of its own
  // unless the connector went through another outbound.
  virtual boost::asio::awaitable<session::IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver,
                                                                                   const std::string& host,
                                                                                   std::uint16_t port,
                                                                                   const InterfacePtr& iface) const = 0;
  // A packet channel for a flow towards `destination`; `src` is the local
  // address to bind, when the caller wants one.
  virtual boost::asio::awaitable<session::IoResult<ProxyDatagramPtr>> connect_datagram(
      const ResolverPtr& resolver, const std::optional<session::SocketAddr>& src, const session::SocksAddr& destination,
      const InterfacePtr& iface) const = 0;
};

// Connectors are shared: a handler keeps the one registered with it, and a
// proxy connector keeps the one its own proxy dials through.
using ConnectorPtr = std::shared_ptr<const Connector>;

}  // namespace vexo::engine::stream
