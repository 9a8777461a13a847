#pragma once
// DirectConnector: how a protocol handler reaches its own server without
// another outbound. It dials with the socket helpers, pinned to the
// outbound interface; one shared instance serves the whole engine.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/stream/connector.hpp"

namespace vexo::engine::proxy::direct {

using session::IoResult;
using stream::ConnectorPtr;
using stream::InterfacePtr;
using stream::ProxyDatagramPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;

class DirectConnector final : public stream::Connector {
 public:
  // "DirectConnector".
  std::string debug_text() const override;
  // Resolves `host` ("can't resolve dns: TEXT" for a resolver error, "no dns
  // result" for no address) and dials it; the stream has no chain.
  boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver, const std::string& host,
                                                                  std::uint16_t port,
                                                                  const InterfacePtr& iface) const override;
  // A direct UDP socket (family from `destination` when it is an IP) as a
  // channel with an empty chain.
  boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr& resolver,
                                                                      const std::optional<session::SocketAddr>& src,
                                                                      const session::SocksAddr& destination,
                                                                      const InterfacePtr& iface) const override;
};

// Made on first use and never freed.
const ConnectorPtr& shared_direct_connector();

}  // namespace vexo::engine::proxy::direct
