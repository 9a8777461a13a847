#pragma once
// The stack's network interface over a packet device (IP medium: no link
// layer). poll(now) takes every waiting packet from the device, hands each
// to the socket it belongs to, runs the sockets' timers and sends what they
// queued; poll_delay tells the caller when to poll next. Unknown TCP
// segments get a reset, echo requests to the stack's own addresses (to any
// address in any-IP mode) a reply, everything else not for the stack is
// dropped. One thread drives it; it
// takes no lock and allocates nothing per packet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/netstack/socket_set.hpp"

namespace vexo::engine::netstack {

// What the interface sends through and receives from.
class Device {
 public:
  virtual ~Device() = default;
  // The next waiting IP packet, writable and valid until the next call;
  // none when nothing waits. Never blocks.
  virtual std::optional<MutableBytes> receive() = 0;
  // Takes a copy of one IP packet; never blocks (a full device drops it).
  virtual void transmit(ConstBytes packet) = 0;
  // The largest IP packet either way.
  virtual std::size_t mtu() const = 0;
};

struct InterfaceConfig {
  Ipv4Address ipv4{};
  std::optional<Ipv6Address> ipv6;
  std::uint64_t random_seed = 0;
  // Take TCP and UDP for every destination address, not only the
  // interface's own (TUN); new flows then go to the SYN and datagram hooks.
  bool any_ip = false;
};

// A SYN for which no socket exists (any-IP): the hook may add a listening
// socket for `local` to the set and answer its handle; none resets the SYN.
using SynHook =
    std::function<std::optional<SocketHandle>(SocketSet&, const IpEndpoint& local, const IpEndpoint& remote)>;
// A datagram for which no socket exists (any-IP): the hook may add a socket
// bound to `local` and answer its handle; none drops the datagram.
using DatagramHook =
    std::function<std::optional<SocketHandle>(SocketSet&, const IpEndpoint& local, const IpEndpoint& remote)>;

class Interface {
 public:
  explicit Interface(const InterfaceConfig& config);
  Interface(Interface&&) noexcept;
  Interface& operator=(Interface&&) noexcept;
  ~Interface();

  const Ipv4Address& ipv4() const { return config_.ipv4; }
  const std::optional<Ipv6Address>& ipv6() const { return config_.ipv6; }
  // The stack's own address of that family; none for IPv6 without one.
  std::optional<IpAddress> local_address(bool v6) const;

  void set_syn_hook(SynHook hook) { syn_hook_ = std::move(hook); }
  void set_datagram_hook(DatagramHook hook) { datagram_hook_ = std::move(hook); }

  // A random initial sequence number for a new connection.
  std::uint32_t initial_sequence();

  // Packets in, timers, packets out. True when anything was received or sent.
  bool poll(Instant now, Device& device, SocketSet& sockets);
  // Time until a socket wants to be polled again: zero when at once, none
  // when no socket has a timer.
  std::optional<Duration> poll_delay(Instant now, const SocketSet& sockets) const;

  struct Stats {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;  // malformed, bad checksum, not for the stack, no socket
    std::uint64_t resets_sent = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  InterfaceConfig config_;
  std::mt19937_64 random_;
  SynHook syn_hook_;
  DatagramHook datagram_hook_;
  Stats stats_;
  // Packets are built here before the device copies them out.
  std::vector<std::uint8_t> scratch_;
  // Which socket takes a segment or datagram, by its endpoints; brought
  // up to date with the set at every poll and after every socket it feeds.
  struct Index;
  std::unique_ptr<Index> index_;
  // The socket the next poll's dispatch pass starts at, so that every
  // socket in turn sends first.
  SocketHandle dispatch_start_ = 0;

  void receive_packet(Instant now, MutableBytes packet, Device& device, SocketSet& sockets);
  void receive_tcp(Instant now, const IpPacket& ip, Device& device, SocketSet& sockets);
  void receive_udp(const IpPacket& ip, SocketSet& sockets);
  void receive_icmp(const IpPacket& ip, Device& device);
  void send_reset(const IpPacket& ip, const TcpHeader& tcp, Device& device);
  bool dispatch_all(Instant now, Device& device, SocketSet& sockets);
  void transmit(Device& device, std::size_t length);
};

}  // namespace vexo::engine::netstack
