#pragma once
// Every socket the proxy code opens goes through these helpers: outgoing
// TCP connections, UDP sockets, listening sockets of the inbounds and the
// checks applied to accepted connections. They pin outgoing sockets to the
// engine's outbound interface (so traffic leaves through the physical
// adapter, not through the engine's own TUN adapter) and fix the engine's
// socket options and its one time-out, the 10 s TCP connect limit.
//
// One endpoint is dialled per call: callers resolve a name and pass the
// address they chose.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"
#include "platform/socket_pinning.hpp"

namespace vexo::engine::stream {

using session::IoError;
using session::IoResult;
using session::OutboundInterface;
using session::SocketAddr;
using NativeSocket = platform::NativeSocket;

inline constexpr std::chrono::milliseconds kTcpConnectTimeout{10'000};
inline constexpr int kUdpReceiveBufferBytes = 4 * 1024 * 1024;
inline constexpr int kListenBacklog = 1024;

// "{name} (v4: {addr_v4}, v6: {addr_v6}, index: {index}, mac: {mac})",
// absent values as "None"; a missing interface is "None".
std::string outbound_interface_display(const OutboundInterface& iface);
std::string outbound_interface_display(const OutboundInterface* iface);

// The pinning service's view of the interface.
platform::PinInterface pin_interface_of(const OutboundInterface& iface);

// A socket not yet registered with the runtime; closes it unless released.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  OwnedSocket(NativeSocket fd, int family) : fd_(fd), family_(family) {}
  OwnedSocket(OwnedSocket&& other) noexcept;
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket();

  NativeSocket get() const { return fd_; }
  // AF_INET or AF_INET6.
  int family() const { return family_; }
  NativeSocket release();
  IoResult<SocketAddr> local_addr() const;

 private:
  NativeSocket fd_ = -1;
  int family_ = 0;
};

enum class SocketType : std::uint8_t { Stream = 0, Datagram = 1 };

// Dials `endpoint` with the socket pinned to `iface` (nullptr: not pinned):
// keep-alive and no-delay on, 10 s to connect, after which it fails with
// kind TimedOut.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> new_tcp_stream(SocketAddr endpoint,
                                                                              const OutboundInterface* iface);
// The body of new_tcp_stream, with the connect limit as a parameter.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> create_tcp_socket(
    SocketAddr endpoint, const OutboundInterface* iface,
    std::chrono::milliseconds connect_timeout = kTcpConnectTimeout);

// An unconnected UDP socket, bound to `src` (or the unspecified address of
// its family) and pinned to `iface`. The family is the hint's when given,
// else IPv6 for an IPv6 `src`, else IPv6 when the interface has an IPv6
// address, else IPv4. Broadcast on, a 4 MiB receive buffer asked for. A
// loopback hint leaves the socket unpinned, as new_tcp_stream does.
IoResult<OwnedSocket> new_udp_socket_std(std::optional<SocketAddr> src, const OutboundInterface* iface,
                                         std::optional<SocketAddr> family_hint);
// The same socket registered with the runtime.
IoResult<boost::asio::ip::udp::socket> new_udp_socket(const boost::asio::any_io_executor& executor,
                                                      std::optional<SocketAddr> src, const OutboundInterface* iface,
                                                      std::optional<SocketAddr> family_hint);

// A socket of the address's family; dual-stack for the IPv6 unspecified
// address where the system allows it.
IoResult<OwnedSocket> create_socket_for(const SocketAddr& address, SocketType type);

// A listening TCP socket (address reuse on, backlog 1024), dual-stack on [::].
IoResult<boost::asio::ip::tcp::acceptor> create_tcp_listener(const boost::asio::any_io_executor& executor,
                                                             SocketAddr address);

// For an accepted connection: the peer's canonical address, or an error
// after which the caller drops the connection. Without allow_lan only
// clients on this machine are let in (same address as the listener, or
// both loopback). Keep-alive and no-delay come from a listener made by
// create_tcp_listener, which sets them for every socket it accepts.
IoResult<SocketAddr> apply_tcp_options(boost::asio::ip::tcp::socket& stream, bool allow_lan);
// The same with the peer as accept gave it and the local end when the
// caller knows it (bound_local_addr); a local end that the check had to
// ask the kernel for is left in `local` for the connection to keep.
IoResult<SocketAddr> check_accepted(boost::asio::ip::tcp::socket& stream, bool allow_lan,
                                    const boost::asio::ip::tcp::endpoint& peer, std::optional<SocketAddr>& local);
// The local end of every connection `acceptor` accepts (canonical), when
// it listens on one address; none for a wildcard listener, whose
// connections each have their own.
std::optional<SocketAddr> bound_local_addr(const boost::asio::ip::tcp::acceptor& acceptor);

// Descriptors an accept loop leaves to everything else of the process (the
// connections' outbound sockets, the sanitizers' probes, a log file).
inline constexpr int kDescriptorReserve = 16;
// Whether an accepted descriptor takes one of the last kDescriptorReserve
// below the process's limit. Descriptors are handed out lowest first, so
// then at most that many are left: the loop closes it and backs off as if
// the limit had been reached.
bool in_descriptor_reserve(NativeSocket descriptor);

// Keep-alive on, 10 s idle time, 1 s between probes.
IoResult<void> set_tcp_keepalive(NativeSocket socket);

// Why pin_socket_to_interface failed. `os_code` is set when a socket
// option call failed (then `error` holds the system's text).
struct PinError {
  IoError error;
  std::optional<int> os_code;
};

// Pins the socket for `family` (AF_INET or AF_INET6). Used directly to pin
// an existing socket again; new sockets go through bind_socket_to_interface.
std::expected<platform::PinnedBy, PinError> pin_socket_to_interface(NativeSocket socket, const OutboundInterface& iface,
                                                                    int family);
// pin_socket_to_interface, logging a failed option call.
IoResult<platform::PinnedBy> bind_socket_to_interface(NativeSocket socket, const OutboundInterface& iface, int family);

// [::ffff:a.b.c.d]:p becomes a.b.c.d:p; anything else is unchanged.
SocketAddr canonical_socket_addr(const SocketAddr& address);

// Conversions between SocketAddr and the runtime's endpoints.
boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& address);
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& address);
SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
SocketAddr from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vexo::engine::stream
