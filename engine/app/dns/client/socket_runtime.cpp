#include "engine/app/dns/client/socket_runtime.hpp"

#include <algorithm>
#include <cstring>

namespace vexo::engine::dns {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;

SocketAddr unspecified_like(const SocketAddr& addr) {
  if (addr.ip.is_v6()) return SocketAddr{asio::ip::address_v6::any(), 0};
  return SocketAddr{asio::ip::address_v4::any(), 0};
}

// ---------------------------------------------------------------- DnsProxySocket

DnsProxySocket::DnsProxySocket(stream::ProxyDatagramPtr datagram) : datagram_(std::move(datagram)) {}

DnsProxySocket::~DnsProxySocket() = default;

asio::awaitable<IoResult<std::size_t>> DnsProxySocket::send_to(std::span<const std::uint8_t> bytes, SocketAddr target) {
  auto guard = co_await send_lock_.write();
  stream::UdpPacket packet;
  packet.data.assign(bytes.begin(), bytes.end());
  packet.src_addr = session::SocksAddr(unspecified_like(target));
  packet.dst_addr = session::SocksAddr(target);
  auto sent = co_await datagram_->send_to(std::move(packet));
  if (!sent) co_return std::unexpected(sent.error());
  auto flushed = co_await datagram_->flush();
  if (!flushed) co_return std::unexpected(flushed.error());
  co_return bytes.size();
}

asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> DnsProxySocket::recv_from(std::span<std::uint8_t> buf) {
  auto guard = co_await recv_lock_.write();
  auto packet = co_await datagram_->recv_from();
  if (!packet) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "dns proxy outbound is closed"));
  const auto* source = packet->src_addr.socket_addr();
  if (source == nullptr) {
    co_return std::unexpected(IoError(IoErrorKind::InvalidData, "packet source addr can't be a domain for dns proxy"));
  }
  const std::size_t n = std::min(buf.size(), packet->data.size());
  if (n > 0) std::memcpy(buf.data(), packet->data.data(), n);
  co_return std::pair{n, *source};
}

asio::awaitable<void> DnsProxySocket::close() { (void)co_await datagram_->close(); }

// ---------------------------------------------------------------- DnsSocketRuntime

DnsSocketRuntime::DnsSocketRuntime(InterfaceChoice iface, std::optional<std::uint32_t> routing_mark,
                                   stream::OutboundHandlerPtr proxy, DnsResolverPtr resolver)
    : iface_(std::move(iface)), routing_mark_(routing_mark), proxy_(std::move(proxy)), resolver_(std::move(resolver)) {}

session::Session DnsSocketRuntime::session_for(session::Network network, const SocketAddr& server) const {
  session::Session s;
  s.network = network;
  s.inbound_type = session::Type::Ignore;
  s.source = unspecified_like(server);
  s.destination = session::SocksAddr(server);
  s.iface = iface_.current();
  s.so_mark = routing_mark_;
  return s;
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> DnsSocketRuntime::connect_tcp(SocketAddr server) const {
  const auto s = session_for(session::Network::Tcp, server);
  co_return co_await proxy_->connect_stream(s, resolver_);
}

asio::awaitable<IoResult<std::unique_ptr<DnsProxySocket>>> DnsSocketRuntime::bind_udp(SocketAddr server) const {
  const auto s = session_for(session::Network::Udp, server);
  auto datagram = co_await proxy_->connect_datagram(s, resolver_);
  if (!datagram) co_return std::unexpected(datagram.error());
  co_return std::make_unique<DnsProxySocket>(std::move(*datagram));
}

}  // namespace vexo::engine::dns
