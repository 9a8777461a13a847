#pragma once
// The user-space TCP/IP stack of a packet tunnel (the WireGuard outbound,
// the corporate tunnel): the stack's interface sits on two packet queues of
// the tunnel, and the engine opens TCP connections and UDP sockets inside
// it. One device loop on the stack's own strand owns the interface and the
// sockets; connections and sockets reach it only through their channels.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/dns_resolver.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/l3stack/l3_connect_outcome.hpp"
#include "engine/proxy/l3stack/l3_port_pool.hpp"
#include "engine/proxy/l3stack/l3_tcp_stream.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/chunk_pool.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::l3stack {

// One IP packet between a tunnel and its stack.
using L3Packet = std::vector<std::uint8_t>;
using L3PacketQueue = stream::AsyncQueue<L3Packet>;

inline constexpr std::uint16_t kDefaultTunnelMtu = 1420;

struct L3StackOptions {
  netstack::Ipv4Address ipv4{};
  std::optional<netstack::Ipv6Address> ipv6;
  // The engine's resolver: its hosts table, and the lookups when the tunnel
  // has no name servers.
  dns::DnsResolverPtr resolver;
  // The name servers inside the tunnel; empty: none.
  std::vector<session::SocketAddr> dns_servers;
  std::size_t mtu = kDefaultTunnelMtu;
  // The local ports of TCP connections and of UDP sockets (one pool each);
  // tests narrow the range.
  std::uint16_t first_port = kFirstL3Port;
  std::uint16_t last_port = kLastL3Port;
};

class L3Stack;
using L3StackPtr = std::shared_ptr<L3Stack>;

// Starts the stack on `executor` (it makes a strand of its own): the stack
// pushes the packets it emits into `to_tunnel` without waiting (dropped when
// full) and takes the tunnel's packets from `from_tunnel`. The device loop
// ends when `from_tunnel` is closed and drained, or at stop(); connections
// then end, and new opens are refused.
L3StackPtr start_l3_stack(const boost::asio::any_io_executor& executor, L3StackOptions options,
                          std::shared_ptr<L3PacketQueue> to_tunnel, std::shared_ptr<L3PacketQueue> from_tunnel);

// Ends the device loop (idle close): idempotent, from any thread.
void stop_l3_stack(L3Stack& stack);
// Whether the device loop still runs.
bool l3_stack_running(const L3Stack& stack);
const std::vector<session::SocketAddr>& l3_dns_servers(const L3Stack& stack);
bool l3_has_ipv6(const L3Stack& stack);
// The packet buffers of this stack. The tunnel may hand the packets it took
// from `to_tunnel` back here and fill the ones it pushes into `from_tunnel`
// from it, so that steady traffic allocates no packet either way.
stream::ChunkPoolPtr l3_packet_pool(const L3Stack& stack);

struct L3TcpOpen {
  std::unique_ptr<L3TcpStream> stream;
  // The connection's outcome, reported by the device loop once it left the
  // handshake (or was refused); the caller bounds the wait.
  L3OutcomeRecord outcome;
};

// Hands the open to the device loop and returns at once; it does not wait
// for the handshake.
boost::asio::awaitable<L3TcpOpen> l3_connect_tcp(L3Stack& stack, const session::SocketAddr& destination);

// A UDP socket of the stack; its local port is taken at its first datagram.
boost::asio::awaitable<stream::ProxyDatagramPtr> l3_udp_socket(L3Stack& stack);

// The engine's hosts table, the stack's name cache, then up to three
// queries to the tunnel's name servers; none on every failure.
boost::asio::awaitable<std::optional<session::IpAddr>> l3_resolve(L3Stack& stack, std::string host);

}  // namespace vexo::engine::proxy::l3stack
