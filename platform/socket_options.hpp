#pragma once
// The socket options the engine and the desktop program set, one function
// each. Every call answers the system's error (text and number) when the
// option is refused; the socket stays open either way.
//
// Windows has the same options under the same names through setsockopt(),
// except SO_MARK (none: the routing is the Filtering Platform's job there)
// and the packet-information options (IP_PKTINFO, IPV6_PKTINFO), and keeps
// non-blocking mode in ioctlsocket(FIONBIO).

#include <chrono>
#include <cstdint>
#include <expected>

#include "platform/socket_pinning.hpp"

namespace vexo::platform {

using SocketResult = std::expected<void, SocketError>;

// TCP_NODELAY: segments leave at once instead of waiting to be coalesced.
SocketResult set_no_delay(NativeSocket socket, bool on);
// SO_KEEPALIVE alone: the system's probe timing.
SocketResult set_keep_alive(NativeSocket socket, bool on);

struct KeepAliveTiming {
  std::chrono::seconds idle{10};     // silence before the first probe
  std::chrono::seconds interval{1};  // between probes
};
// SO_KEEPALIVE on, then the idle time and the probe interval, in that order;
// fails with the first option refused.
SocketResult set_keep_alive(NativeSocket socket, KeepAliveTiming timing);

// SO_REUSEADDR: a listener may bind a port whose old connections linger.
SocketResult set_reuse_address(NativeSocket socket, bool on);
// SO_REUSEPORT: several sockets share one port.
SocketResult set_reuse_port(NativeSocket socket, bool on);
// IPV6_V6ONLY: off lets an IPv6 socket also carry IPv4 (dual stack).
SocketResult set_v6_only(NativeSocket socket, bool on);
// SO_BROADCAST: datagrams may go to broadcast addresses.
SocketResult set_broadcast(NativeSocket socket, bool on);
// SO_RCVBUF and SO_SNDBUF: what the system is asked for; it may give less.
SocketResult set_receive_buffer(NativeSocket socket, int bytes);
SocketResult set_send_buffer(NativeSocket socket, int bytes);
// Each received datagram carries the address it was sent to (IP_PKTINFO on
// an IPv4 socket, IPV6_RECVPKTINFO on an IPv6 one).
SocketResult set_receive_packet_info(NativeSocket socket, PinFamily family, bool on);
// Path MTU discovery without fragmentation (IP_MTU_DISCOVER, and on an
// IPv6 socket IPV6_MTU_DISCOVER too, set to "do"): a datagram too large
// for the path is refused rather than cut. An IPv6 socket answers its
// IPv6 option. Windows: IP_DONTFRAGMENT and IPV6_DONTFRAG.
SocketResult set_dont_fragment(NativeSocket socket, PinFamily family);
// SO_MARK: the routing mark of the socket's packets (needs CAP_NET_ADMIN).
SocketResult set_socket_mark(NativeSocket socket, std::uint32_t mark);
// SO_SNDTIMEO: a blocking send gives up after `timeout`.
SocketResult set_send_timeout(NativeSocket socket, std::chrono::milliseconds timeout);
// Calls on the socket return at once instead of waiting.
SocketResult set_non_blocking(NativeSocket socket, bool on);

// A second descriptor of the same socket (its bound address, its queue),
// not inherited by child processes; the caller owns and closes it. Windows:
// WSADuplicateSocket for this process, then WSASocket.
std::expected<NativeSocket, SocketError> duplicate_socket(NativeSocket socket);

}  // namespace vexo::platform
