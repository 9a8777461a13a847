#pragma once
// The connectors a protocol handler reaches its server through.
//
// DirectConnector dials with the socket helpers, pinned to the outbound
// interface; one shared instance serves the whole engine. ProxyConnector
// dials through another outbound: the outbound manager gives one to every
// handler that names a dialer proxy, and the relay group nests them to chain
// one proxy behind another. ConnectorSlot is the registered connector a
// protocol handler keeps, falling back to the shared DirectConnector.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/app/outbound/connector.hpp"
#include "engine/app/outbound/outbound_handler.hpp"

namespace vexo::engine::proxy::utils {

using outbound::ConnectorPtr;
using outbound::InterfacePtr;
using outbound::OutboundHandlerPtr;
using outbound::ProxyDatagramPtr;
using outbound::ProxyStreamPtr;
using outbound::ResolverPtr;
using session::IoResult;

class DirectConnector final : public outbound::Connector {
 public:
  // "DirectConnector".
  std::string debug_text() const override;
  // Resolves `host` ("can't resolve dns: TEXT" for a resolver error, "no dns
  // result" for no address) and dials it; the stream has no chain.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver,
                                                                 const std::string& host, std::uint16_t port,
                                                                 const InterfacePtr& iface) const override;
  // A direct UDP socket (family from `destination` when it is an IP) as a
  // channel with an empty chain.
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(
      const ResolverPtr& resolver, const std::optional<session::SocketAddr>& src,
      const session::SocksAddr& destination, const InterfacePtr& iface) const override;
};

// Made on first use and never freed.
const ConnectorPtr& shared_direct_connector();

class ProxyConnector final : public outbound::Connector {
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
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver,
                                                                 const std::string& host, std::uint16_t port,
                                                                 const InterfacePtr& iface) const override;
  // The same for a UDP flow towards `destination`; `src` is not used.
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(
      const ResolverPtr& resolver, const std::optional<session::SocketAddr>& src,
      const session::SocksAddr& destination, const InterfacePtr& iface) const override;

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
