#include "engine/proxy/l3stack/l3_datagram.hpp"

#include <utility>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::l3stack {

namespace {

constexpr log::Logger kLog("vexo_wg_core::l3stack");

}  // namespace

L3Datagram::L3Datagram(std::shared_ptr<L3UdpChannels> channels, L3DomainResolver resolve)
    : channels_(std::move(channels)), resolve_(std::move(resolve)), sink_(channels_->send) {}

L3Datagram::~L3Datagram() {
  channels_->send->close();
  // Datagrams that come in from now on have nobody to read them.
  channels_->received.close();
}

boost::asio::awaitable<std::optional<stream::UdpPacket>> L3Datagram::recv_from() {
  co_return co_await channels_->received.pop();
}

boost::asio::awaitable<session::IoResult<void>> L3Datagram::send_to(stream::UdpPacket packet) {
  std::optional<session::IpAddr> ip = session::socks_addr_ip(packet.dst_addr);
  if (!ip) {
    const std::string host = session::socks_addr_host(packet.dst_addr);
    ip = co_await resolve_(host);
    if (!ip) {
      kLog.warn("failed to resolve domain on l3 tunnel: {}", host);
      co_return session::IoResult<void>{};
    }
  }
  L3UdpDatagram datagram{std::move(packet.data), {}, {*ip, packet.dst_addr.port()}};
  co_return co_await sink_.send(std::move(datagram));
}

boost::asio::awaitable<session::IoResult<void>> L3Datagram::close() {
  // The device loop closes the socket once it has sent what is queued, and
  // then ends the receiving side.
  channels_->send->close();
  co_return session::IoResult<void>{};
}

}  // namespace vexo::engine::proxy::l3stack
