// DirectConnector: resolves the server and dials it with the socket
// helpers, pinned to the outbound interface.

#include "engine/proxy/direct/direct_connector.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/direct/direct_datagram.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::direct {

using session::IoError;
using session::SocketAddr;

namespace {
// As DIRECT does: without the engine's resolver, the system's.
const ResolverPtr& or_system(const ResolverPtr& resolver) {
  return resolver ? resolver : dns::shared_system_resolver();
}
}  // namespace

const ConnectorPtr& shared_direct_connector() {
  // Leaked on purpose: handlers may still hold it during static destruction.
  static const auto* direct = new ConnectorPtr(std::make_shared<const DirectConnector>());
  return *direct;
}

std::string DirectConnector::debug_text() const { return "DirectConnector"; }

boost::asio::awaitable<IoResult<ProxyStreamPtr>> DirectConnector::connect_stream(const ResolverPtr& resolver,
                                                                                 const std::string& host,
                                                                                 std::uint16_t port,
                                                                                 const InterfacePtr& iface) const {
  auto resolved = co_await or_system(resolver)->resolve(host, false);
  if (!resolved) co_return std::unexpected(IoError::other("can't resolve dns: " + resolved.error()));
  if (!*resolved) co_return std::unexpected(IoError::other("no dns result"));
  auto socket = co_await stream::new_tcp_stream(SocketAddr{**resolved, port}, iface.get());
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return std::make_unique<stream::TcpStream>(std::move(*socket));
}

boost::asio::awaitable<IoResult<ProxyDatagramPtr>> DirectConnector::connect_datagram(
    const ResolverPtr& resolver, const std::optional<session::SocketAddr>& src, const session::SocksAddr& destination,
    const InterfacePtr& iface) const {
  std::optional<SocketAddr> hint;
  if (const SocketAddr* ip = destination.socket_addr()) hint = *ip;
  auto socket = stream::new_udp_socket(co_await boost::asio::this_coro::executor, src, iface.get(), hint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto channel = std::make_unique<direct::DirectDatagram>(std::move(*socket), resolver, iface);
  // An empty chain: the handler that asked adds its own name.
  co_return std::make_unique<stream::ChainedDatagram>(std::move(channel), std::make_shared<stream::OutboundChain>());
}

}  // namespace vexo::engine::proxy::direct
