#pragma once
// ZaviraDatagram: the tunnel's UDP packet channel over its bound socket.
// Every datagram received becomes a packet from its sender to the tunnel's
// target; the packets the dispatcher sends back go to their destination,
// which must be an IP socket address (the client that is answered).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vector>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::zavira {

using session::IoResult;
using session::SocketAddr;
using session::SocksAddr;

// The largest UDP payload over IPv4.
inline constexpr std::size_t kZaviraReceiveBuffer = 65507;

// Binds a UDP socket to `addr` (dual-stack on [::]).
IoResult<boost::asio::ip::udp::socket> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                       const SocketAddr& addr);

class ZaviraDatagram final : public stream::ProxyDatagram {
 public:
  // Without `allow_lan`, datagrams from other hosts are dropped: only
  // senders whose address is the one the datagram was sent to, or loopback
  // senders to a loopback address, are let in.
  ZaviraDatagram(boost::asio::ip::udp::socket socket, SocksAddr target, bool allow_lan);
  ~ZaviraDatagram() override;

  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  // Fails with "UdpPacket dst_src MUSTBE IpAddr instead of Domain" for a name
  // destination.
  boost::asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override;
  boost::asio::awaitable<IoResult<void>> close() override;

  IoResult<SocketAddr> local_addr() const;

 private:
  boost::asio::ip::udp::socket socket_;
  SocksAddr target_;
  bool allow_lan_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace vexo::engine::proxy::zavira
