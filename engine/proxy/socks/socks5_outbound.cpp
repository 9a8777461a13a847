/*
 * Turns a connected stream to a SOCKS5 server into a TCP tunnel or a UDP channel. Both start
 * methods run the same client handshake with a different command. CONNECT hands the stream back as
 * the tunnel; UDP ASSOCIATE works out the relay address from the reply, opens a UDP socket and
 * moves the stream into the channel, so the association lasts as long as that object. The channel
 * adds the SOCKS5 UDP header to what it sends and strips it from what it receives, and closed_
 * tells both directions that close was called.
 */
#include "engine/proxy/socks/socks5_outbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/encoding/debug_text.hpp"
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

// May return a reference to its argument, so the result must not outlive the pointer passed in.
const ResolverPtr& or_system(const ResolverPtr& resolver) {
  return resolver ? resolver : dns::shared_system_resolver();
}

}  // namespace

// ---------------------------------------------------------------- Socks5

void Socks5Options::add_api_fields(nlohmann::ordered_json& fields) const {
  // The two are tested separately: a password without a user name yields only "password", and a
  // string that is set but empty still counts as configured.
  if (username) fields["username"] = true;
  if (password) fields["password"] = true;
}

Socks5::Socks5(Socks5Options options) : ServerHandlerWith(OutboundType::Socks5, std::move(options)) {}

Socks5::StreamTask Socks5::start_stream(ProxyStreamPtr server, const Session& session) const {
  // For CONNECT only success matters; the bound address in the reply is not used. On failure
  // `server`, which this coroutine owns, is released with it.
  auto bound = co_await socks5_client_handshake(*server, session.destination, kCmdConnect, options().username,
                                                options().password);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(server);
}

Socks5::DatagramTask Socks5::start_datagram(ProxyStreamPtr server, const Session& session,
                                            const ResolverPtr& resolver) const {
  auto bound = co_await socks5_client_handshake(*server, session.destination, kCmdUdpAssociate, options().username,
                                                options().password);
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  // A name form is accepted only when it holds an IP literal.
  const std::optional<session::IpAddr> bound_ip = session::socks_addr_ip(*bound);
  // Checked before any UDP socket is opened, so a reply that names a host costs only the control
  // connection.
  if (!bound_ip) co_return std::unexpected(IoError::other("missing IP in bind address"));

  SocketAddr relay{*bound_ip, bound->port()};
  if (bound_ip->is_unspecified()) {
    // The server relays on its own address.
    kLog.trace("bind address is unspecified, resolving server address");
    auto resolved = co_await or_system(resolver)->resolve(options().server, false);
    // Two levels to rule out before the double dereference below: a resolver error, whose text is
    // passed on, and a successful lookup that found no address.
    if (!resolved) co_return std::unexpected(IoError::other(std::move(resolved.error())));
    if (!*resolved) {
      co_return std::unexpected(
          IoError::other("no bind addr returned from server and failed to resolve server address"));
    }
    relay.ip = **resolved;
  } else {
    kLog.trace("using server returned bind addr " + session::socks_addr_display(*bound));
  }
  // recv_from compares each sender with this address after the same conversion; a relay kept in
  // another form would never match and its answers would be dropped.
  relay = stream::canonical_socket_addr(relay);
  kLog.trace("bind address resolved to {}:{}", relay.ip.to_string(), relay.port);

  auto socket = stream::new_udp_socket(co_await asio::this_coro::executor, std::nullopt, session.iface.get(), relay);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The control stream moves into the channel, because releasing it here would end the association
  // just set up.
  co_return std::make_unique<Socks5Datagram>(std::move(*socket), relay, std::move(server));
}

// ---------------------------------------------------------------- Socks5Datagram

Socks5Datagram::Socks5Datagram(udp::socket socket, SocketAddr relay, ProxyStreamPtr control)
    : socket_(std::move(socket)), relay_(relay), control_(std::move(control)), read_buffer_(kReadBufferBytes, 0) {}

Socks5Datagram::~Socks5Datagram() {
  kLog.trace("UDP relay to {} closed, closing socket", session::to_string(relay_));
  // Closing in the body puts the socket before the control connection; members are destroyed in
  // reverse order, which would take control_ first. The error_code form keeps a second close,
  // after close(), from throwing out of the destructor.
  boost::system::error_code ec;
  socket_.close(ec);
  // control_ goes with the object: closing it ends the association.
}

udp::endpoint Socks5Datagram::relay_endpoint() const { return stream::to_udp_endpoint(relay_); }

udp::endpoint Socks5Datagram::local_endpoint() const {
  // An error, as on a closed socket, is swallowed and gives a default endpoint with port 0.
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<std::optional<UdpPacket>> Socks5Datagram::recv_from() {
  if (closed_ || !socket_.is_open()) co_return std::nullopt;
  udp::endpoint sender;
  boost::system::error_code ec;
  std::size_t n = 0;
  SocketAddr from;
  for (;;) {
    // The pending receive writes into read_buffer_, a member, so only one recv_from may run at a
    // time. as_tuple returns failures as values instead of throwing.
    auto [received_ec, received] = co_await socket_.async_receive_from(asio::buffer(read_buffer_), sender,
                                                                       asio::as_tuple(asio::use_awaitable));
    ec = received_ec;
    n = received;
    // A closed socket ends the packet stream; other failures cost one packet.
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return std::nullopt;
    // Leaves `decoded` empty below, so a failed receive takes the same way out as a datagram that
    // does not decode.
    if (ec) break;
    from = stream::canonical_socket_addr(stream::from_endpoint(sender));
    if (from == relay_) break;
    // Only the relay the server named speaks for the association; anyone
    // else who learns the port could otherwise inject answers.
    ++foreign_dropped_;
    kLog.debug("dropped UDP datagram from {}, not the relay {} ({} dropped)", session::to_string(from),
               session::to_string(relay_), foreign_dropped_);
  }
  std::optional<Socks5UdpCodec::Datagram> decoded;
  if (!ec) {
    auto result = Socks5UdpCodec::decode(std::span<const std::uint8_t>(read_buffer_.data(), n));
    if (result) decoded = std::move(*result);
  }
  if (!decoded) {
    kLog.error("failed to decode UDP packet from remote");
    // Not nullopt, which would tell the caller that the stream has ended.
    co_return UdpPacket{};
  }
  kLog.trace("received UDP packet from {} to {}", session::socks_addr_display(decoded->addr), session::to_string(from));
  UdpPacket packet;
  // The packet gets bytes of its own, since the next receive overwrites read_buffer_.
  packet.data.assign(decoded->payload.begin(), decoded->payload.end());
  packet.src_addr = std::move(decoded->addr);
  packet.dst_addr = SocksAddr(from);
  co_return packet;
}

asio::awaitable<IoResult<void>> Socks5Datagram::send_to(UdpPacket packet) {
  if (closed_) co_return std::unexpected(IoError(session::IoErrorKind::NotConnected, "UDP relay closed"));
  kLog.trace("sending UDP packet to {}, item dst: {}", session::to_string(relay_),
             session::socks_addr_display(packet.dst_addr));
  // The buffer must stay unchanged until the send completes, so sends must not overlap. A receive
  // may run beside one, as it has its own buffer.
  write_buffer_.clear();
  Socks5UdpCodec::encode(packet.data, packet.dst_addr, write_buffer_);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(write_buffer_), relay_endpoint(),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  // The count covers header and payload: 4 bytes to an IPv4 destination make 10 + 4 = 14.
  if (n != write_buffer_.size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to send all data, only sent {} bytes", n)));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> Socks5Datagram::close() {
  // Set before the socket closes, so a receive that resumes afterwards returns none whatever error
  // it was given.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  co_return IoResult<void>{};
}

// ---------------------------------------------------------------- converter

std::expected<std::shared_ptr<Socks5>, EngineError> convert_socks5_outbound(OutboundSocks5 record) {
  Socks5Options options;
  // Must come first: the TLS branch falls back to options.server for the server name. A record for
  // proxy.example without "sni" gets "proxy.example".
  options.set_common(std::move(record.common), record.udp);
  if (record.tls) {
    transport::TlsClientOptions tls;
    tls.server_name = record.sni.value_or(options.server);
    tls.skip_cert_verify = record.skip_cert_verify;
    options.tls = transport::make_tls_transport(std::move(tls));
  }
  options.username = std::move(record.username);
  options.password = std::move(record.password);
  return std::make_shared<Socks5>(std::move(options));
}

}  // namespace vexo::engine::proxy::socks
