#include "engine/proxy/zavira/zavira_datagram.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "platform/socket_options.hpp"

namespace vexo::engine::proxy::zavira {

namespace asio = boost::asio;
using asio::ip::udp;
using session::IoError;
using session::IoErrorKind;
using session::IpAddr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::zavira");

bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6().is_loopback();
}

IpAddr canonical(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::optional<SocketAddr> sockaddr_to(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddr{asio::ip::address_v4(b), ntohs(in.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return SocketAddr{canonical(asio::ip::address_v6(b, in6.sin6_scope_id)), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// The address a received datagram was sent to, from its packet info.
std::optional<IpAddr> destination_of(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &info.ipi_addr, 4);
      return asio::ip::address_v4(b);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, 16);
      return canonical(asio::ip::address_v6(b));
    }
  }
  return std::nullopt;
}

}  // namespace

IoResult<udp::socket> bind_udp_socket(const asio::any_io_executor& executor, const SocketAddr& addr) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  const auto endpoint = stream::to_udp_endpoint(addr);
  socket.open(endpoint.protocol(), ec);
  if (!ec && addr.ip.is_v6() && addr.ip.is_unspecified()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return socket;
}

ZaviraDatagram::ZaviraDatagram(udp::socket socket, SocksAddr target, bool allow_lan)
    : socket_(std::move(socket)), target_(std::move(target)), allow_lan_(allow_lan), buffer_(kZaviraReceiveBuffer) {
  // The same-host check needs the address each datagram was sent to: a
  // socket bound to the unspecified address has no single own address.
  if (!allow_lan_ && socket_.is_open()) {
    const int fd = socket_.native_handle();
    if (socket_.local_endpoint().address().is_v6()) {
      (void)platform::set_receive_packet_info(fd, platform::PinFamily::V6, true);
    } else {
      (void)platform::set_receive_packet_info(fd, platform::PinFamily::V4, true);
    }
  }
}

ZaviraDatagram::~ZaviraDatagram() = default;

IoResult<SocketAddr> ZaviraDatagram::local_addr() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return stream::from_endpoint(endpoint);
}

asio::awaitable<std::optional<stream::UdpPacket>> ZaviraDatagram::recv_from() {
  for (;;) {
    if (!socket_.is_open()) co_return std::nullopt;
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !socket_.is_open()) co_return std::nullopt;

    sockaddr_storage from{};
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      kLog.debug("tunnel UDP receive failed: {}", std::strerror(errno));
      co_return std::nullopt;
    }
    auto sender = sockaddr_to(from);
    if (!sender) continue;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      kLog.debug("dropped an oversized datagram from {}", session::to_string(*sender));
      continue;
    }
    if (!allow_lan_) {
      std::optional<IpAddr> local = destination_of(msg);
      if (!local) {
        boost::system::error_code lec;
        auto endpoint = socket_.local_endpoint(lec);
        if (!lec) local = canonical(endpoint.address());
      }
      const bool same_host = local && (sender->ip == *local || (is_loopback(sender->ip) && is_loopback(*local)));
      if (!same_host) {
        kLog.debug("Datagram from {} is not allowed", session::to_string(*sender));
        continue;
      }
    }
    stream::UdpPacket packet;
    packet.data.assign(buffer_.begin(), buffer_.begin() + n);
    packet.src_addr = SocksAddr(*sender);
    packet.dst_addr = target_;
    co_return packet;
  }
}

asio::awaitable<IoResult<void>> ZaviraDatagram::send_to(stream::UdpPacket packet) {
  const SocketAddr* dst = packet.dst_addr.socket_addr();
  if (dst == nullptr) co_return std::unexpected(IoError::other("UdpPacket dst_src MUSTBE IpAddr instead of Domain"));
  if (!socket_.is_open()) co_return std::unexpected(IoError(IoErrorKind::NotConnected, "tunnel UDP socket closed"));
  udp::endpoint endpoint = stream::to_udp_endpoint(*dst);
  boost::system::error_code lec;
  const bool v6_socket = socket_.local_endpoint(lec).address().is_v6();
  if (!lec && v6_socket && endpoint.address().is_v4()) {
    endpoint = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()),
                             endpoint.port());
  }
  // Waits while the socket would block: the channel holds this one packet.
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(packet.data), endpoint,
                                                asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> ZaviraDatagram::close() {
  boost::system::error_code ec;
  socket_.close(ec);
  co_return IoResult<void>{};
}

}  // namespace vexo::engine::proxy::zavira
