#pragma once
// NetStack: the TUN inbound's IP stack. It takes every IP packet read from
// the TUN device, ends TCP inside the process (its TcpListener accepts a
// connection to any address and port), hands UDP datagrams out through its
// UdpSocket, and yields the packets to write back to the device. Packets
// move through its queues by ownership; only UDP payloads are copied.
//
// Calling order: create; for every packet from the device await ready(),
// submit() and flush(); write every packet next() yields to the device;
// take connections from the listener and datagrams from the UDP socket;
// on stop, reset() the listener before dropping it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_queue.hpp"

namespace vexo::engine::proxy::tun::ipstack {

// One whole IPv4 or IPv6 packet without link-layer header.
using Packet = std::vector<std::uint8_t>;
using PacketQueue = stream::AsyncQueue<Packet>;
using PacketQueuePtr = std::shared_ptr<PacketQueue>;

// Every queue of the stack is bounded: a device that floods the intake
// loses packets (TCP retransmits them) instead of the process's memory.
inline constexpr std::size_t kOutputQueueCapacity = 4096;
inline constexpr std::size_t kIntakeQueueCapacity = 4096;

// A datagram of the TUN side. From the device: `src` is the application on
// this computer, `dst` the remote side. Toward the device: `src` is the
// remote side that answers, `dst` the application.
struct UdpPacket {
  session::SocketAddr src;
  session::SocketAddr dst;
  std::vector<std::uint8_t> data;
  bool operator==(const UdpPacket&) const = default;
};

// A sending end of the stack's packet outbound channel (the UDP output
// queue toward the device). Copies share the queue.
class PacketOutbound {
 public:
  explicit PacketOutbound(PacketQueuePtr queue) : queue_(std::move(queue)) {}
  const PacketQueuePtr& queue() const { return queue_; }

 private:
  PacketQueuePtr queue_;
};

// Wraps one payload into a UDP packet inside an IPv4 (TTL 20) or IPv6 (hop
// limit 20) packet from `src` to `dst` and queues it without waiting. An
// empty payload sends nothing; a full queue drops the packet and still
// succeeds; mixed families fail with "UDP socket only supports IPv4 and
// IPv6", an ended queue with "packet outbound channel closed".
session::IoResult<void> netstack_udp_send(const PacketOutbound& outbound, const session::SocketAddr& src,
                                          const session::SocketAddr& dst, std::vector<std::uint8_t> payload);

class TcpListener;  // engine/proxy/tun/ipstack/tcp_listener.hpp

class UdpSocket {
 public:
  UdpSocket(PacketQueuePtr intake, PacketOutbound outbound);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  // Ends the UDP output queue (the stack's packet stream ends once the
  // listener's output has ended too).
  ~UdpSocket();

  // The next datagram from the device, skipping packets that do not parse;
  // none once the stack is gone.
  boost::asio::awaitable<std::optional<UdpPacket>> recv();
  // netstack_udp_send with the packet's addresses.
  session::IoResult<void> send(UdpPacket packet) const;
  const PacketOutbound& outbound() const { return outbound_; }

 private:
  PacketQueuePtr intake_;
  PacketOutbound outbound_;
};

class NetStack {
 public:
  struct Parts {
    std::unique_ptr<NetStack> stack;
    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<UdpSocket> udp;
  };
  // Makes the queues and the listener, whose task starts at once on `ex`;
  // `mtu` is the device's, the largest packet the stack sends or takes.
  static Parts create(const boost::asio::any_io_executor& ex, std::size_t mtu = 1500);

  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;
  // Ends both intake queues: the listener's task and the UDP read side end.
  ~NetStack();

  // --- the sink of packets from the device, one at a time ---
  // True when no packet is pending.
  bool ready() const;
  // Classifies the packet into the pending slot; an empty packet or one of
  // another protocol than ICMP, ICMPv6, TCP and UDP is dropped (success);
  // a packet that is not IPv4 or IPv6 fails with invalid data.
  session::IoResult<void> submit(Packet packet);
  // Moves the pending packet to its intake queue; fails with broken pipe
  // when the listener's task is gone.
  session::IoResult<void> flush();

  // --- the stream of packets for the device ---
  // TCP and UDP output in turn, TCP first; none once both have ended.
  boost::asio::awaitable<std::optional<Packet>> next();

  // The four queues of one stack. create() makes them; tests build a stack
  // over their own (without a listener task) to play its neighbours.
  struct Queues {
    PacketQueuePtr tcp_intake;  // TCP, ICMP and ICMPv6 toward the listener
    PacketQueuePtr udp_intake;  // UDP toward the UDP socket
    PacketQueuePtr tcp_output;  // from the listener
    PacketQueuePtr udp_output;  // from the UDP socket
  };
  static std::shared_ptr<Queues> make_queues(const boost::asio::any_io_executor& ex);
  explicit NetStack(std::shared_ptr<Queues> queues);

 private:
  struct Pending {
    Packet packet;
    std::uint8_t protocol = 0;
  };
  std::shared_ptr<Queues> queues_;
  // The sink side's state: the packet between submit() and flush().
  std::optional<Pending> pending_;
  // The stream side's state: whose turn it is and which outputs ended.
  bool udp_turn_ = false;
  bool tcp_ended_ = false;
  bool udp_ended_ = false;
};

}  // namespace vexo::engine::proxy::tun::ipstack
