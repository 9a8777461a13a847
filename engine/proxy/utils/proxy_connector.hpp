#pragma once
// The connectors a protocol handler reaches its server through besides the
// shared direct one (engine/proxy/direct). ProxyConnector dials through
// another outbound: the outbound manager gives one to every
// handler that names a dialer proxy, and the relay group nests them to chain
// one proxy behind another. ConnectorSlot is the registered connector a
// protocol handler keeps, falling back to the shared direct connector.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::utils {

using stream::ConnectorPtr;
using stream::InterfacePtr;
using stream::OutboundHandlerPtr;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::IoResult;

class ProxyConnector final : public stream::Connector {
 public:
  // `proxy` carries the connection; `connector` is how `proxy` reaches its
  // own server (the shared DirectConnector when null).
  explicit ProxyConnector(OutboundHandlerPtr proxy, ConnectorPtr connector = nullptr);

  const OutboundHandlerPtr& proxy() const { return proxy_; }
  const ConnectorPtr& connector() const { return connector_; }

  // "ProxyConnector { proxy: DEBUG-TEXT-OF-PROXY }".
  std::string debug_text() const override;
  // The proxy's connect_stream_with_connector to host:port (a session with
  // network TCP, the host in name form and `iface`), wrapped in a new chain
  // holding the proxy's name. The proxy's errors come back unchanged.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver, const std::string& host,
                                                                  std::uint16_t port,
                                                                  const InterfacePtr& iface) const override;
  // The same for a UDP flow towards `destination`; `src` is not used.
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr& resolver,
                                                                      const std::optional<session::SocketAddr>& src,
                                                                      const session::SocksAddr& destination,
                                                                      const InterfacePtr& iface) const override;

 private:
  OutboundHandlerPtr proxy_;
  ConnectorPtr connector_;
};

// The connector a protocol handler keeps: empty when the handler is made,
// set by register_connector. The lock is held only to copy the handle.
class ConnectorSlot {
 public:
  // Replaces the kept connector (the old one is released outside the lock).
  void replace(ConnectorPtr connector);
  // The registered connector, or nullptr.
  ConnectorPtr registered() const;
  // What a connect dials through: the registered connector (logged at debug
  // level as "HANDLER is connecting via CONNECTOR") or, with none, the shared
  // DirectConnector.
  ConnectorPtr select(std::string_view handler_debug_text) const;

 private:
  mutable std::shared_mutex mutex_;
  ConnectorPtr connector_;
};

}  // namespace vexo::engine::proxy::utils
