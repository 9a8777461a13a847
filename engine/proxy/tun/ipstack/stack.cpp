#include "engine/proxy/tun/ipstack/stack.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/netstack/builders.hpp"
#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/tun/ipstack/debug.hpp"
#include "engine/proxy/tun/ipstack/tcp_listener.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::proxy::tun::ipstack {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("qelmor_netstack::stack");
constexpr log::Logger kUdpLog("qelmor_netstack::udp_socket");

constexpr std::uint8_t kUdpHopLimit = 20;

// Where flush() sends a packet of this protocol.
enum class Intake { tcp, udp, none };

Intake intake_of(std::uint8_t protocol) {
  switch (protocol) {
    case netstack::kProtocolIcmp:
    case netstack::kProtocolTcp:
    case netstack::kProtocolIcmpv6:
      return Intake::tcp;
    case netstack::kProtocolUdp:
      return Intake::udp;
    default:
      return Intake::none;
  }
}

session::IpAddr ip_of(netstack::ConstBytes bytes) {
  const auto address = netstack::IpAddress::from_bytes(bytes);
  return session::to_ip_addr(session::BindAddress{address.v6, address.bytes});
}

std::string address_text(netstack::ConstBytes bytes) {
  return netstack::to_string(netstack::IpAddress::from_bytes(bytes));
}

// The datagram of one packet from the UDP intake, or none (logged) when it
// does not parse.
std::optional<UdpPacket> datagram_of(const Packet& packet) {
  const auto ip = netstack::parse_ip(packet);
  if (!ip) {
    kUdpLog.debug("dropping a packet that is not IP: {}", parse_error_text(ip.error()));
    return std::nullopt;
  }
  // Fragments are not reassembled. A later fragment holds no UDP header at
  // all, so its bytes must not be read as one.
  const bool fragment = !ip->v6 && ip->ipv4.is_fragment();
  std::expected<netstack::UdpHeader, netstack::ParseError> udp = std::unexpected(netstack::ParseError::truncated);
  if (!fragment) udp = netstack::parse_udp(ip->payload);
  if (!udp) {
    kUdpLog.debug("dropping a UDP packet {} -> {} that does not parse ({}, {} bytes; an IP fragment?)",
                  address_text(ip->source), address_text(ip->destination),
                  fragment ? std::string_view("IP fragment") : parse_error_text(udp.error()), ip->payload.size());
    return std::nullopt;
  }
  UdpPacket out;
  out.src = session::SocketAddr{ip_of(ip->source), udp->source_port};
  out.dst = session::SocketAddr{ip_of(ip->destination), udp->destination_port};
  kUdpLog.trace("created UDP socket for {} <-> {}", session::to_string(out.src), session::to_string(out.dst));
  out.data.assign(udp->payload.begin(), udp->payload.end());
  return out;
}

session::IoError closed_outbound() { return session::IoError::other("packet outbound channel closed"); }

}  // namespace

session::IoResult<void> netstack_udp_send(const PacketOutbound& outbound, const session::SocketAddr& src,
                                          const session::SocketAddr& dst, std::vector<std::uint8_t> payload) {
  if (payload.empty()) return {};
  if (src.ip.is_v4() != dst.ip.is_v4()) {
    return std::unexpected(
        session::IoError(session::IoErrorKind::InvalidInput, "UDP socket only supports IPv4 and IPv6"));
  }
  const netstack::UdpParams udp{src.port, dst.port};
  const std::size_t ip_header = src.ip.is_v4() ? netstack::kIpv4MinHeader : netstack::kIpv6Header;
  Packet packet(ip_header + netstack::kUdpHeader + payload.size());
  std::optional<netstack::MutableBytes> built;
  if (src.ip.is_v4()) {
    netstack::Ipv4Params ip;
    ip.source = src.ip.to_v4().to_bytes();
    ip.destination = dst.ip.to_v4().to_bytes();
    ip.ttl = kUdpHopLimit;
    built = netstack::build_udp(packet, ip, udp, payload);
  } else {
    netstack::Ipv6Params ip;
    ip.source = src.ip.to_v6().to_bytes();
    ip.destination = dst.ip.to_v6().to_bytes();
    ip.hop_limit = kUdpHopLimit;
    built = netstack::build_udp(packet, ip, udp, payload);
  }
  if (!built || built->size() != packet.size()) {
    return std::unexpected(
        session::IoError(session::IoErrorKind::InvalidInput,
                         fmt::format("a UDP payload of {} bytes does not fit into one IP packet", payload.size())));
  }
  const auto& queue = outbound.queue();
  if (!queue || !queue->is_open()) return std::unexpected(closed_outbound());
  if (!queue->try_push(packet)) {
    if (!queue->is_open()) return std::unexpected(closed_outbound());
    // Full: the device is behind; UDP may lose the datagram.
    kUdpLog.trace("UDP output full; a datagram for {} is dropped", session::to_string(dst));
  }
  return {};
}

UdpSocket::UdpSocket(PacketQueuePtr intake, PacketOutbound outbound)
    : intake_(std::move(intake)), outbound_(std::move(outbound)) {}

UdpSocket::~UdpSocket() {
  if (outbound_.queue()) outbound_.queue()->close();
}

asio::awaitable<std::optional<UdpPacket>> UdpSocket::recv() {
  for (;;) {
    auto packet = co_await intake_->pop();
    if (!packet) co_return std::nullopt;
    auto datagram = datagram_of(*packet);
    if (datagram) co_return datagram;
  }
}

session::IoResult<void> UdpSocket::send(UdpPacket packet) const {
  return netstack_udp_send(outbound_, packet.src, packet.dst, std::move(packet.data));
}

std::shared_ptr<NetStack::Queues> NetStack::make_queues(const asio::any_io_executor& ex) {
  auto q = std::make_shared<Queues>();
  q->tcp_intake = std::make_shared<PacketQueue>(ex, kIntakeQueueCapacity);
  q->udp_intake = std::make_shared<PacketQueue>(ex, kIntakeQueueCapacity);
  q->tcp_output = std::make_shared<PacketQueue>(ex, kOutputQueueCapacity);
  q->udp_output = std::make_shared<PacketQueue>(ex, kOutputQueueCapacity);
  return q;
}

NetStack::NetStack(std::shared_ptr<Queues> queues) : queues_(std::move(queues)) {}

NetStack::~NetStack() {
  queues_->tcp_intake->close();
  queues_->udp_intake->close();
}

NetStack::Parts NetStack::create(const asio::any_io_executor& ex, std::size_t mtu) {
  auto q = make_queues(ex);
  Parts parts;
  TcpListenerOptions options;
  options.mtu = mtu;
  parts.listener = std::make_unique<TcpListener>(ex, q->tcp_intake, q->tcp_output, options);
  parts.udp = std::make_unique<UdpSocket>(q->udp_intake, PacketOutbound(q->udp_output));
  parts.stack = std::make_unique<NetStack>(std::move(q));
  return parts;
}

bool NetStack::ready() const { return !pending_.has_value(); }

session::IoResult<void> NetStack::submit(Packet packet) {
  if (packet.empty()) return {};
  dump_packet("tun inbound packet", packet);
  const auto ip = netstack::parse_ip(packet);
  if (!ip) {
    return std::unexpected(
        session::IoError(session::IoErrorKind::InvalidData, fmt::format("not an IPv4 or IPv6 packet ({}, {} bytes)",
                                                                        parse_error_text(ip.error()), packet.size())));
  }
  const std::uint8_t protocol = ip->protocol;
  if (intake_of(protocol) == Intake::none) {
    kLog.debug("tun IP packet ignored (protocol: {})", ip_protocol_name(protocol));
    return {};
  }
  // A packet submitted without a flush in between is replaced.
  pending_ = Pending{std::move(packet), protocol};
  return {};
}

session::IoResult<void> NetStack::flush() {
  if (!pending_) return {};
  Pending pending = std::move(*pending_);
  pending_.reset();
  switch (intake_of(pending.protocol)) {
    case Intake::tcp:
      if (queues_->tcp_intake->try_push(pending.packet)) return {};
      if (!queues_->tcp_intake->is_open()) {
        kLog.debug("Failed to send TCP packet: {}", "channel closed");
        return std::unexpected(session::IoError(session::IoErrorKind::BrokenPipe, "channel closed"));
      }
      // Full: the listener is behind. Waiting here would stall the UDP
      // intake too; TCP retransmits what is lost.
      kLog.trace("TCP intake full; packet dropped");
      return {};
    case Intake::udp:
      if (queues_->udp_intake->try_push(pending.packet)) return {};
      if (!queues_->udp_intake->is_open()) {
        // The UDP socket is gone: no later flush would deliver the packet,
        // and keeping it would leave the sink not ready for TCP as well.
        kLog.debug("Failed to send UDP packet: {}", "channel closed");
      } else {
        kLog.trace("UDP intake full; packet dropped");
      }
      return {};
    case Intake::none:
      break;
  }
  kLog.debug("Unsupported protocol for packet: {}", ip_protocol_name(pending.protocol));
  return {};
}

asio::awaitable<std::optional<Packet>> NetStack::next() {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<Queues> q = queues_;
  for (;;) {
    // One poll: the queue whose turn it is first, then the other; the turn
    // passes on after every poll so that neither side starves the other.
    const bool udp_first = udp_turn_;
    udp_turn_ = !udp_turn_;
    for (int i = 0; i < 2; ++i) {
      const bool udp = (i == 0) == udp_first;
      bool& ended = udp ? udp_ended_ : tcp_ended_;
      const PacketQueuePtr& queue = udp ? q->udp_output : q->tcp_output;
      if (ended || !queue->ready()) continue;
      // Ready: this pop completes at once (this is the queue's only reader).
      auto packet = co_await queue->pop();
      if (!packet) {
        ended = true;
        continue;
      }
      dump_packet("tun reply packet", *packet);
      co_return packet;
    }
    if (tcp_ended_ && udp_ended_) co_return std::nullopt;
    if (tcp_ended_) {
      co_await q->udp_output->wait_readable();
    } else if (udp_ended_) {
      co_await q->tcp_output->wait_readable();
    } else {
      auto either = q->tcp_output->wait_readable() || q->udp_output->wait_readable();
      co_await std::move(either);
    }
  }
}

}  // namespace vexo::engine::proxy::tun::ipstack
