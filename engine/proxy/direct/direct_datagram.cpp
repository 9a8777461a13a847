#include "engine/proxy/direct/direct_datagram.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::direct {

namespace asio = boost::asio;
using asio::ip::udp;
using session::IoError;

namespace {

constexpr log::Logger kLog("vexo_wg_core::direct");

// The endpoint to hand the socket: IPv4 addresses are mapped on an IPv6
// socket, mapped addresses unmapped on an IPv4 one.
udp::endpoint endpoint_for(const udp::socket& socket, const SocketAddr& address) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  SocketAddr target = stream::canonical_socket_addr(address);
  if (!ec && local.address().is_v6() && target.ip.is_v4()) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.ip.to_v4()), target.port);
  }
  return stream::to_udp_endpoint(target);
}

}  // namespace

DirectDatagram::DirectDatagram(udp::socket socket, ResolverPtr resolver, InterfacePtr iface, NowFn now)
    : read_buffer_(kDirectReadBufferBytes, 0),
      socket_(std::move(socket)),
      iface_(std::move(iface)),
      resolver_(resolver ? std::move(resolver) : dns::shared_system_resolver()),
      now_(std::move(now)) {}

asio::awaitable<std::optional<UdpPacket>> DirectDatagram::recv_from() {
  if (ended_) co_return std::nullopt;
  udp::endpoint sender;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(read_buffer_), sender,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  const SocketAddr from = stream::canonical_socket_addr(stream::from_endpoint(sender));
  UdpPacket packet;
  packet.data.assign(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  {
    std::lock_guard lock(reply_names_mutex_);
    auto it = reply_names_.find(from);
    packet.src_addr = it != reply_names_.end() ? it->second.first : SocksAddr(from);
  }
  packet.dst_addr = SocksAddr();
  co_return packet;
}

asio::awaitable<IoResult<void>> DirectDatagram::send_to(UdpPacket packet) {
  resolved_destination_.reset();
  pending_ = std::move(packet);
  flushed_ = false;
  co_return co_await flush();
}

asio::awaitable<IoResult<SocketAddr>> DirectDatagram::destination() {
  const SocksAddr& target = pending_->dst_addr;
  if (const SocketAddr* ip = target.socket_addr()) co_return *ip;
  if (resolved_destination_) co_return *resolved_destination_;

  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  const std::string host = *target.domain_name();
  dns::ResolveResult answer;
  try {
    if (local.address().is_v6()) {
      answer = co_await resolver_->resolve(host, false);
    } else {
      answer = co_await resolver_->resolve_v4(host, false);
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(IoError::other(fmt::format("DNS task panicked: {}", e.what())));
  }
  if (!answer) co_return std::unexpected(IoError::other("resolve domain failed"));
  if (!*answer) co_return std::unexpected(IoError::other(fmt::format("resolve domain failed: {}", host)));
  resolved_destination_ = SocketAddr{**answer, target.port()};
  co_return *resolved_destination_;
}

bool DirectDatagram::repin_after_unreachable() {
  if (!iface_) return false;
  const auto at = now();
  if (last_repin_ && at - *last_repin_ < kRepinInterval) return false;
  last_repin_ = at;
  const std::string iface_text = stream::outbound_interface_display(*iface_);
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) {
    kLog.debug("udp socket could not be pinned to its interface again; the adapter may still be gone",
               {{"iface", iface_text}, {"error", ec.message()}});
    return false;
  }
  auto pinned = stream::pin_socket_to_interface(socket_.native_handle(), *iface_,
                                                local.address().is_v6() ? AF_INET6 : AF_INET);
  if (!pinned) {
    kLog.debug("udp socket could not be pinned to its interface again; the adapter may still be gone",
               {{"iface", iface_text}, {"error", pinned.error().error.message()}});
    return false;
  }
  kLog.info("udp socket pinned to its interface again after a send found the network unreachable",
            {{"iface", iface_text}});
  return true;
}

void DirectDatagram::remember(const SocketAddr& sent_to, const SocksAddr& as_given) {
  const auto at = now();
  std::lock_guard lock(reply_names_mutex_);
  std::erase_if(reply_names_, [&](const auto& entry) { return at - entry.second.second >= kReplyNameLifetime; });
  reply_names_.insert_or_assign(stream::canonical_socket_addr(sent_to), std::make_pair(as_given, at));
}

asio::awaitable<IoResult<void>> DirectDatagram::flush() {
  if (flushed_) co_return IoResult<void>{};
  if (!pending_) co_return std::unexpected(IoError::other("no packet to send"));
  auto target = co_await destination();
  if (!target) co_return std::unexpected(std::move(target.error()));

  const udp::endpoint endpoint = endpoint_for(socket_, *target);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(pending_->data), endpoint,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::network_unreachable && repin_after_unreachable()) {
    std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(pending_->data), endpoint,
                                                     asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));

  const std::size_t expected = pending_->data.size();
  remember(*target, pending_->dst_addr);
  pending_.reset();
  flushed_ = true;
  if (n != expected)
    co_return std::unexpected(IoError::other(fmt::format("failed to send all data, only sent {} bytes", n)));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> DirectDatagram::close() {
  auto flushed = co_await flush();
  boost::system::error_code ec;
  socket_.close(ec);
  co_return flushed;
}

}  // namespace vexo::engine::proxy::direct
