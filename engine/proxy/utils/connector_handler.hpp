#pragma once
// ConnectorHandler: what every protocol handler that dials its own server
// shares. It keeps the registered connector, and connect_stream and
// connect_datagram go through it (logged at debug level) or, with none
// registered, through the shared direct connector, into the handler's own
// *_with_connector operations. Proxies with a server of their own derive
// from ServerHandlerWith (server_handler.hpp), which builds on this.

#include <boost/asio/awaitable.hpp>

#include "engine/stream/outbound_handler.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

namespace vexo::engine::proxy::utils {

class ConnectorHandler : public stream::OutboundHandler {
 public:
  boost::asio::awaitable<void> register_connector(stream::ConnectorPtr connector) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;

 private:
  // Replaced by register_connector; the slot has its own lock.
  mutable ConnectorSlot connector_;
};

}  // namespace vexo::engine::proxy::utils
