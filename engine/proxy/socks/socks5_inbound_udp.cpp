#include "engine/proxy/socks/socks5_inbound_udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"

#include "engine/proxy/socks/socks5.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::socks {

namespace asio = boost::asio;
using asio::ip::udp;
using session::IoError;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::socks");

// An IPv4 target is mapped for an IPv6 socket, a mapped one unmapped for an
// IPv4 socket.
udp::endpoint endpoint_for(const udp::socket& socket, const SocketAddr& address) {
  const SocketAddr target = stream::canonical_socket_addr(address);
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (!ec && local.address().is_v6() && target.ip.is_v4()) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.ip.to_v4()), target.port);
  }
  return stream::to_udp_endpoint(target);
}

IpAddr unmapped(const IpAddr& ip) { return stream::canonical_socket_addr(SocketAddr{ip, 0}).ip; }

}  // namespace

InboundUdp::InboundUdp(udp::socket socket, IpAddr client, const SocksAddr& requested, CloseSignal::Sender ended)
    : socket_(std::move(socket)),
      client_(unmapped(client)),
      read_buffer_(kInboundUdpBufferBytes, 0),
      ended_signal_(std::move(ended)) {
  if (const SocketAddr* named = requested.socket_addr(); named != nullptr && named->port != 0) {
    const IpAddr ip = unmapped(named->ip);
    if (ip.is_unspecified() || ip == client_) client_port_ = named->port;
  }
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  relay_text_ = ec ? std::string("?") : session::to_string(stream::from_endpoint(local));
}

InboundUdp::~InboundUdp() {
  if (strangers_dropped_ + malformed_dropped_ == 0) return;
  kLog.debug("SOCKS5 UDP relay {} dropped {} datagrams from other senders and {} malformed ones", relay_text_,
             strangers_dropped_, malformed_dropped_);
}

bool InboundUdp::from_client(const SocketAddr& from) const {
  return from.ip == client_ && (!client_port_ || from.port == *client_port_);
}

void InboundUdp::drop_stranger(const SocketAddr& from) {
  if (strangers_dropped_++ > 0) return;
  kLog.debug("SOCKS5 UDP relay {} drops datagrams from {}: only its client {} may send, further drops not logged",
             relay_text_, session::to_string(from),
             client_port_ ? session::to_string(SocketAddr{client_, *client_port_}) : client_.to_string());
}

void InboundUdp::drop_malformed(const SocketAddr& from, std::string_view why) {
  if (malformed_dropped_++ > 0) return;
  kLog.debug("SOCKS5 UDP relay {} drops a malformed datagram from {} ({}), further drops not logged", relay_text_,
             session::to_string(from), why);
}

asio::awaitable<std::optional<UdpPacket>> InboundUdp::recv_from() {
  while (!ended_) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(read_buffer_), sender,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const SocketAddr from = stream::canonical_socket_addr(stream::from_endpoint(sender));
    // Checked before decoding: nobody but the client gets as far as the codec.
    if (!from_client(from)) {
      drop_stranger(from);
      continue;
    }
    auto decoded = Socks5UdpCodec::decode(std::span<const std::uint8_t>(read_buffer_).first(n));
    if (!decoded || !*decoded) {
      drop_malformed(from, decoded ? "header cut short" : decoded.error().message());
      continue;
    }
    // A well-formed datagram to a name no rule can read as written is
    // dropped alone.
    if (auto named = session::check_destination((*decoded)->addr); !named) {
      drop_malformed(from, named.error().message());
      continue;
    }
    // A datagram dropped anyway does not claim the association's port.
    if (!client_port_) client_port_ = from.port;
    UdpPacket packet;
    packet.data.assign((*decoded)->payload.begin(), (*decoded)->payload.end());
    packet.src_addr = SocksAddr(from);
    packet.dst_addr = std::move((*decoded)->addr);
    co_return packet;
  }
  ended_ = true;
  ended_signal_.fire();
  co_return std::nullopt;
}

asio::awaitable<IoResult<void>> InboundUdp::send_to(UdpPacket packet) {
  const SocketAddr* target = packet.dst_addr.socket_addr();
  if (target == nullptr) {
    co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "UDP reply must go to a socket address"));
  }
  write_buffer_.clear();
  Socks5UdpCodec::encode(packet.data, packet.src_addr, write_buffer_);
  const udp::endpoint endpoint = endpoint_for(socket_, *target);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(write_buffer_), endpoint,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  if (n != write_buffer_.size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to send all data, only sent {} bytes", n)));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> InboundUdp::close() {
  boost::system::error_code ec;
  socket_.close(ec);
  co_return IoResult<void>{};
}

// ---------------------------------------------------------------- CloseSignal

CloseSignal::Sender& CloseSignal::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    fire();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CloseSignal::Sender::fire() {
  if (!state_) return;
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    wake = state_->waiters.take();
  }
  wake.run();
}

asio::awaitable<void> CloseSignal::Receiver::wait() {
  const std::shared_ptr<State> state = state_;
  co_await stream::wait_until(state->mutex, state->waiters, [&state] { return state->fired; });
}

std::pair<CloseSignal::Sender, CloseSignal::Receiver> CloseSignal::make(const asio::any_io_executor& executor) {
  auto state = std::make_shared<State>(executor);
  return {Sender(state), Receiver(state)};
}

// ---------------------------------------------------------------- relay task

asio::awaitable<void> socks5_udp_relay_task(session::Session session, stream::ProxyDatagramPtr channel,
                                            inbound::InboundDispatcherPtr dispatcher, CloseSignal::Receiver close) {
  inbound::FlowCloseHandle flow = co_await dispatcher->dispatch_datagram(std::move(session), std::move(channel));
  co_await close.wait();
  flow.close();
}

}  // namespace vexo::engine::proxy::socks
