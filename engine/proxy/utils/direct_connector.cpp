// DirectConnector: resolves the server and dials it with the socket
// helpers, pinned to the outbound interface.

#include <boost/asio/this_coro.hpp>

#include "engine/app/dns/dns_resolver.hpp"
#include "engine/proxy/direct/direct_datagram.hpp"
#include "engine/app/dns/system_resolver.hpp"
#include "engine/proxy/inbound/tcp_stream.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"
#include "engine/proxy/utils/socket_helpers.hpp"

namespace vexo::engine::proxy::utils {

namespace {
// As DIRECT does: without the engine's resolver, the system's.
const ResolverPtr& or_system(const ResolverPtr& resolver) {
  // Returned by reference: with a resolver given, the result is the caller's own pointer, which
  // has to outlive its use.
  return resolver ? resolver : dns::shared_system_resolver();
}
}  // namespace

std::string DirectConnector::debug_text() const { return "DirectConnector"; }

// The reference parameters are not copied into the coroutine, so the caller keeps resolver, host
// and iface alive until the awaitable finishes.
boost::asio::awaitable<IoResult<ProxyStreamPtr>> DirectConnector::connect_stream(const ResolverPtr& resolver,
                                                                                const std::string& host,
                                                                                std::uint16_t port,
                                                                                const InterfacePtr& iface) const {
  // The answer has two layers: an error when the lookup failed, and an optional that is empty when
  // it succeeded without an address. Both are tested before the double dereference that builds the
  // socket address.
  auto resolved = co_await or_system(resolver)->resolve(host, false);
  if (!resolved) co_return std::unexpected(IoError::other("can't resolve dns: " + resolved.error()));
  if (!*resolved) co_return std::unexpected(IoError::other("no dns result"));
  auto socket = co_await new_tcp_stream(SocketAddr{**resolved, port}, iface.get());
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return std::make_unique<inbound::TcpStream>(std::move(*socket));
}

boost::asio::awaitable<IoResult<ProxyDatagramPtr>> DirectConnector::connect_datagram(
    const ResolverPtr& resolver, const std::optional<session::SocketAddr>& src, const session::SocksAddr& destination,
    const InterfacePtr& iface) const {
  std::optional<SocketAddr> hint;
  // When socket_addr() gives null the hint stays empty, and the socket is opened without one.
  if (const SocketAddr* ip = destination.socket_addr()) hint = *ip;
  auto socket = new_udp_socket(co_await boost::asio::this_coro::executor, src, iface.get(), hint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The resolver is passed on as given, null included; unlike connect_stream, this method looks
  // nothing up itself.
  auto channel = std::make_unique<direct::DirectDatagram>(std::move(*socket), resolver, iface);
  // An empty chain: the handler that asked adds its own name.
  co_return std::make_unique<outbound::ChainedDatagram>(std::move(channel),
                                                        std::make_shared<outbound::OutboundChain>());
}

}  // namespace vexo::engine::proxy::utils
