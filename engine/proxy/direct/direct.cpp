#include "engine/proxy/direct/direct.hpp"

#include "engine/proxy/direct/builtin.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/debug_text.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/direct/direct_datagram.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::direct {

namespace asio = boost::asio;
using session::IoError;
using session::SocketAddr;

namespace {

const ResolverPtr& or_system(const ResolverPtr& resolver) {
  return resolver ? resolver : dns::shared_system_resolver();
}

// An IP destination is its own address; a name asks the resolver.
asio::awaitable<IoResult<std::optional<session::IpAddr>>> resolve_destination(const session::SocksAddr& destination,
                                                                              const ResolverPtr& resolver) {
  if (const SocketAddr* ip = destination.socket_addr()) co_return std::optional<session::IpAddr>{ip->ip};
  auto answer = co_await or_system(resolver)->resolve(*destination.domain_name(), false);
  if (!answer) co_return std::unexpected(IoError::other(std::move(answer.error())));
  co_return *answer;
}

}  // namespace

std::string Direct::debug_text() const { return fmt::format("Direct {{ name: {} }}", encoding::debug_quoted(name_)); }

asio::awaitable<bool> Direct::support_udp() const { co_return true; }

asio::awaitable<ConnectorSupport> Direct::support_connector() const { co_return ConnectorSupport::All; }

asio::awaitable<IoResult<ProxyStreamPtr>> Direct::connect_stream(const Session& session,
                                                                 const ResolverPtr& resolver) const {
  auto address = co_await resolve_destination(session.destination, resolver);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (!*address) co_return std::unexpected(IoError::other("no dns result"));
  auto socket = co_await stream::new_tcp_stream(SocketAddr{**address, session.destination.port()}, session.iface.get());
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return stream::new_chained_stream(std::make_unique<stream::TcpStream>(std::move(*socket)),
                                       std::string(kDirectName));
}

asio::awaitable<IoResult<ProxyDatagramPtr>> Direct::connect_datagram(const Session& session,
                                                                     const ResolverPtr& resolver) const {
  std::optional<SocketAddr> hint;
  const std::uint16_t port = session.destination.port();
  if (session.resolved_ip) {
    hint = SocketAddr{*session.resolved_ip, port};
  } else if (const SocketAddr* ip = session.destination.socket_addr()) {
    hint = *ip;
  } else {
    auto address = co_await resolve_destination(session.destination, resolver);
    if (!address) co_return std::unexpected(std::move(address.error()));
    if (*address) hint = SocketAddr{**address, port};
  }
  const SocketAddr source{session.source.ip.is_v6() ? session::IpAddr(asio::ip::address_v6::any())
                                                    : session::IpAddr(asio::ip::address_v4::any()),
                          0};
  auto socket = stream::new_udp_socket(co_await asio::this_coro::executor, source, session.iface.get(), hint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto channel = std::make_unique<DirectDatagram>(std::move(*socket), resolver, session.iface);
  co_return stream::new_chained_datagram(std::move(channel), std::string(kDirectName));
}

asio::awaitable<IoResult<ProxyStreamPtr>> Direct::connect_stream_with_connector(const Session& session,
                                                                                const ResolverPtr& resolver,
                                                                                const ConnectorPtr& connector) const {
  const std::string host = session::socks_addr_host(session.destination);
  auto stream = co_await connector->connect_stream(resolver, host, session.destination.port(), session.iface);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return stream::new_chained_stream(std::move(*stream), std::string(kDirectName));
}

asio::awaitable<IoResult<ProxyDatagramPtr>> Direct::connect_datagram_with_connector(
    const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const {
  auto channel = co_await connector->connect_datagram(resolver, std::nullopt, session.destination, session.iface);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return stream::new_chained_datagram(std::move(*channel), std::string(kDirectName));
}

asio::awaitable<nlohmann::ordered_json> Direct::proxy_json() const { co_return nlohmann::ordered_json::object(); }

}  // namespace vexo::engine::proxy::direct
