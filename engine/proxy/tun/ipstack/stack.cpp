#include "engine/proxy/tun/ipstack/stack.hpp"

#include "engine/proxy/tun/ipstack/tcp_listener.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct NetStack::Queues {
  PacketQueuePtr tcp_intake;
  PacketQueuePtr udp_intake;
  PacketQueuePtr tcp_output;
  PacketQueuePtr udp_output;
};

session::IoResult<void> netstack_udp_send(const PacketOutbound&, const session::SocketAddr&,
                                          const session::SocketAddr&, std::vector<std::uint8_t>) {
  return std::unexpected(session::IoError::other("not built yet"));
}

UdpSocket::UdpSocket(PacketQueuePtr intake, PacketOutbound outbound)
    : intake_(std::move(intake)), outbound_(std::move(outbound)) {}
UdpSocket::~UdpSocket() { outbound_.queue()->close(); }
boost::asio::awaitable<std::optional<UdpPacket>> UdpSocket::recv() { co_return std::nullopt; }
session::IoResult<void> UdpSocket::send(UdpPacket packet) const {
  return netstack_udp_send(outbound_, packet.src, packet.dst, std::move(packet.data));
}

NetStack::NetStack(std::shared_ptr<Queues> queues) : queues_(std::move(queues)) {}
NetStack::~NetStack() = default;
NetStack::Parts NetStack::create(const boost::asio::any_io_executor& ex) {
  auto q = std::make_shared<Queues>();
  q->tcp_intake = std::make_shared<PacketQueue>(ex, kIntakeQueueCapacity);
  q->udp_intake = std::make_shared<PacketQueue>(ex, kIntakeQueueCapacity);
  q->tcp_output = std::make_shared<PacketQueue>(ex, kOutputQueueCapacity);
  q->udp_output = std::make_shared<PacketQueue>(ex, kOutputQueueCapacity);
  Parts parts;
  parts.listener = std::make_unique<TcpListener>(ex, q->tcp_intake, q->tcp_output);
  parts.udp = std::make_unique<UdpSocket>(q->udp_intake, PacketOutbound(q->udp_output));
  parts.stack.reset(new NetStack(std::move(q)));
  return parts;
}
bool NetStack::ready() const { return true; }
session::IoResult<void> NetStack::submit(Packet) { return {}; }
session::IoResult<void> NetStack::flush() { return {}; }
boost::asio::awaitable<std::optional<Packet>> NetStack::next() { co_return std::nullopt; }

}  // namespace vexo::engine::proxy::tun::ipstack
