#pragma once
// The corporate tunnel's packet stack: the user-space IP stack with the
// tunnel address as its only address, the two packet queues between it and
// the link, the link's MSS clamp state and traffic counters, and the one
// routine through which every packet from the gateway reaches the stack.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/l3stack/l3_stack.hpp"
#include "engine/proxy/openconnect/mss.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::openconnect {

inline constexpr std::size_t kStackQueueCapacity = 4096;

// IP packet bytes both ways (frame headers excluded), owned by the
// outbound and shared with every link.
struct TrafficCounters {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
};

struct ZaviraStack {
  l3stack::L3StackPtr stack;
  // Packets toward the stack, and the packets it emits toward the gateway.
  std::shared_ptr<l3stack::L3PacketQueue> to_stack;
  std::shared_ptr<l3stack::L3PacketQueue> from_stack;
  std::shared_ptr<MssClampState> mss;
  boost::asio::ip::address_v4 address;
  std::uint16_t mtu = 0;

  ZaviraStack() = default;
  ZaviraStack(const ZaviraStack&) = delete;
  ZaviraStack& operator=(const ZaviraStack&) = delete;
  // Stops the stack and closes its queues.
  ~ZaviraStack();
};
using ZaviraStackPtr = std::shared_ptr<ZaviraStack>;

struct ZaviraStackOptions {
  boost::asio::ip::address_v4 address;
  std::uint16_t mtu = 0;
  std::vector<session::SocketAddr> dns_servers;
  dns::DnsResolverPtr resolver;
};

// The stack of a pushed configuration: its address, MTU and name servers
// (port 53).
ZaviraStackOptions zavira_stack_options(const ZaviraConfig& config, dns::DnsResolverPtr resolver);

ZaviraStackPtr build_zavira_stack(const boost::asio::any_io_executor& executor, ZaviraStackOptions options);

// Why deliver_to_stack would drop a packet, or nothing when the stack can
// take it: a valid IPv4 header, addressed to `address`, TCP or UDP.
bool stack_can_take(std::span<const std::uint8_t> packet, const boost::asio::ip::address_v4& address);

// Counts, clamps and queues one packet from the gateway; waits while the
// stack's queue is full. Empty packets and packets the stack cannot take
// are dropped (the latter with a trace line).
boost::asio::awaitable<void> deliver_to_stack(ZaviraStack& stack, TrafficCounters& counters,
                                              std::vector<std::uint8_t> packet);

}  // namespace vexo::engine::proxy::openconnect
