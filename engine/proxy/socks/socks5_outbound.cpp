#include "engine/proxy/socks/socks5_outbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/encoding/debug_text.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::socks {

namespace asio = boost::asio;
using asio::ip::udp;
using session::IoError;

namespace {

constexpr log::Logger kLog("vexo_wg_core::socks5");

// Room for the largest UDP payload.
constexpr std::size_t kReadBufferBytes = 65535;

const ResolverPtr& or_system(const ResolverPtr& resolver) {
  return resolver ? resolver : dns::shared_system_resolver();
}

}  // namespace

// ---------------------------------------------------------------- Socks5

Socks5::Socks5(Socks5Options options) : options_(std::move(options)) {}

std::string Socks5::debug_text() const {
  return fmt::format("Socks5 {{ name: {} }}", encoding::debug_quoted(options_.name));
}

asio::awaitable<bool> Socks5::support_udp() const { co_return options_.udp; }

asio::awaitable<IoResult<ProxyStreamPtr>> Socks5::open_server_stream(const Session& session,
                                                                     const ResolverPtr& resolver,
                                                                     const ConnectorPtr& connector) const {
  auto stream = co_await connector->connect_stream(resolver, options_.server, options_.port, session.iface);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (!options_.tls) co_return std::move(*stream);
  co_return co_await options_.tls->proxy_stream(std::move(*stream));
}

asio::awaitable<IoResult<ProxyStreamPtr>> Socks5::connect_stream_with_connector(const Session& session,
                                                                                const ResolverPtr& resolver,
                                                                                const ConnectorPtr& connector) const {
  auto stream = co_await open_server_stream(session, resolver, connector);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto bound = co_await socks5_client_handshake(**stream, session.destination, kCmdConnect, options_.username,
                                                options_.password);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return stream::new_chained_stream(std::move(*stream), options_.name);
}

asio::awaitable<IoResult<ProxyDatagramPtr>> Socks5::connect_datagram_with_connector(
    const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const {
  auto control = co_await open_server_stream(session, resolver, connector);
  if (!control) co_return std::unexpected(std::move(control.error()));
  auto bound = co_await socks5_client_handshake(**control, session.destination, kCmdUdpAssociate,
                                                options_.username, options_.password);
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  // A name form is accepted only when it holds an IP literal.
  const std::optional<session::IpAddr> bound_ip = session::socks_addr_ip(*bound);
  if (!bound_ip) co_return std::unexpected(IoError::other("missing IP in bind address"));

  SocketAddr relay{*bound_ip, bound->port()};
  if (bound_ip->is_unspecified()) {
    // The server relays on its own address.
    kLog.trace("bind address is unspecified, resolving server address");
    auto resolved = co_await or_system(resolver)->resolve(options_.server, false);
    if (!resolved) co_return std::unexpected(IoError::other(std::move(resolved.error())));
    if (!*resolved) {
      co_return std::unexpected(
          IoError::other("no bind addr returned from server and failed to resolve server address"));
    }
    relay.ip = **resolved;
  } else {
    kLog.trace("using server returned bind addr " + session::socks_addr_display(*bound));
  }
  relay = stream::canonical_socket_addr(relay);
  kLog.trace(fmt::format("bind address resolved to {}:{}", relay.ip.to_string(), relay.port));

  auto socket = stream::new_udp_socket(co_await asio::this_coro::executor, std::nullopt, session.iface.get(), relay);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto channel = std::make_unique<Socks5Datagram>(std::move(*socket), relay, std::move(*control));
  co_return stream::new_chained_datagram(std::move(channel), options_.name);
}

nlohmann::ordered_json Socks5::extra_api_fields() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = options_.server;
  fields["port"] = options_.port;
  if (options_.username) fields["username"] = true;
  if (options_.password) fields["password"] = true;
  if (options_.tls) fields["tls"] = true;
  return fields;
}

asio::awaitable<nlohmann::ordered_json> Socks5::proxy_json() const { co_return extra_api_fields(); }

// ---------------------------------------------------------------- Socks5Datagram

Socks5Datagram::Socks5Datagram(udp::socket socket, SocketAddr relay, ProxyStreamPtr control)
    : socket_(std::move(socket)), relay_(relay), control_(std::move(control)), read_buffer_(kReadBufferBytes, 0) {}

Socks5Datagram::~Socks5Datagram() {
  kLog.trace(fmt::format("UDP relay to {} closed, closing socket", session::to_string(relay_)));
  boost::system::error_code ec;
  socket_.close(ec);
  // control_ goes with the object: closing it ends the association.
}

udp::endpoint Socks5Datagram::relay_endpoint() const { return stream::to_udp_endpoint(relay_); }

asio::awaitable<std::optional<UdpPacket>> Socks5Datagram::recv_from() {
  if (closed_ || !socket_.is_open()) co_return std::nullopt;
  udp::endpoint sender;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(read_buffer_), sender,
                                                     asio::as_tuple(asio::use_awaitable));
  // A closed socket ends the packet stream; other failures cost one packet.
  if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return std::nullopt;
  std::optional<Socks5UdpCodec::Datagram> decoded;
  if (!ec) {
    auto result = Socks5UdpCodec::decode(std::span<const std::uint8_t>(read_buffer_.data(), n));
    if (result) decoded = std::move(*result);
  }
  if (!decoded) {
    kLog.error("failed to decode UDP packet from remote");
    co_return UdpPacket{};
  }
  const SocketAddr from = stream::canonical_socket_addr(stream::from_endpoint(sender));
  kLog.trace(fmt::format("received UDP packet from {} to {}", session::socks_addr_display(decoded->addr),
                         session::to_string(from)));
  UdpPacket packet;
  packet.data.assign(decoded->payload.begin(), decoded->payload.end());
  packet.src_addr = std::move(decoded->addr);
  packet.dst_addr = SocksAddr(from);
  co_return packet;
}

asio::awaitable<IoResult<void>> Socks5Datagram::send_to(UdpPacket packet) {
  if (closed_) co_return std::unexpected(IoError(session::IoErrorKind::NotConnected, "UDP relay closed"));
  kLog.trace(fmt::format("sending UDP packet to {}, item dst: {}", session::to_string(relay_),
                         session::socks_addr_display(packet.dst_addr)));
  write_buffer_.clear();
  Socks5UdpCodec::encode(packet.data, packet.dst_addr, write_buffer_);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(write_buffer_), relay_endpoint(),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  if (n != write_buffer_.size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to send all data, only sent {} bytes", n)));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> Socks5Datagram::close() {
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  co_return IoResult<void>{};
}

// ---------------------------------------------------------------- converter

std::expected<std::shared_ptr<Socks5>, EngineError> convert_socks5_outbound(OutboundSocks5 record) {
  Socks5Options options;
  if (record.tls) {
    transport::TlsClientOptions tls;
    tls.server_name = record.sni.value_or(record.common.server);
    tls.skip_cert_verify = record.skip_cert_verify;
    options.tls = transport::make_tls_transport(std::move(tls));
  }
  options.name = std::move(record.common.name);
  options.server = std::move(record.common.server);
  options.port = record.common.port;
  options.username = std::move(record.username);
  options.password = std::move(record.password);
  options.udp = record.udp;
  options.dialer_proxy_name = std::move(record.common.connect_via);
  return std::make_shared<Socks5>(std::move(options));
}

}  // namespace vexo::engine::proxy::socks
