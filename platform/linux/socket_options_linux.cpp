#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

#include "platform/socket_options.hpp"

namespace vexo::platform {
namespace {

SocketResult last_error() {
  int code = errno;
  return std::unexpected(SocketError{std::system_category().message(code), code});
}

SocketResult set_int(NativeSocket socket, int level, int name, int value) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) return last_error();
  return {};
}

SocketResult set_flag(NativeSocket socket, int level, int name, bool on) {
  return set_int(socket, level, name, on ? 1 : 0);
}

}  // namespace

SocketResult set_no_delay(NativeSocket socket, bool on) { return set_flag(socket, IPPROTO_TCP, TCP_NODELAY, on); }

SocketResult set_keep_alive(NativeSocket socket, bool on) { return set_flag(socket, SOL_SOCKET, SO_KEEPALIVE, on); }

SocketResult set_keep_alive(NativeSocket socket, KeepAliveTiming timing) {
  if (auto r = set_flag(socket, SOL_SOCKET, SO_KEEPALIVE, true); !r) return r;
  if (auto r = set_int(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(timing.idle.count())); !r) return r;
  return set_int(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(timing.interval.count()));
}

SocketResult set_reuse_address(NativeSocket socket, bool on) { return set_flag(socket, SOL_SOCKET, SO_REUSEADDR, on); }

SocketResult set_reuse_port(NativeSocket socket, bool on) { return set_flag(socket, SOL_SOCKET, SO_REUSEPORT, on); }

SocketResult set_v6_only(NativeSocket socket, bool on) { return set_flag(socket, IPPROTO_IPV6, IPV6_V6ONLY, on); }

SocketResult set_broadcast(NativeSocket socket, bool on) { return set_flag(socket, SOL_SOCKET, SO_BROADCAST, on); }

SocketResult set_receive_buffer(NativeSocket socket, int bytes) {
  return set_int(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

SocketResult set_send_buffer(NativeSocket socket, int bytes) { return set_int(socket, SOL_SOCKET, SO_SNDBUF, bytes); }

SocketResult set_receive_packet_info(NativeSocket socket, PinFamily family, bool on) {
  if (family == PinFamily::V6) return set_flag(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, on);
  return set_flag(socket, IPPROTO_IP, IP_PKTINFO, on);
}

SocketResult set_socket_mark(NativeSocket socket, std::uint32_t mark) {
  if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return last_error();
  return {};
}

SocketResult set_dont_fragment(NativeSocket socket, PinFamily family) {
  // A dual-stack socket sends IPv4 as well, so the IPv4 option is set on
  // both kinds.
  auto v4 = set_int(socket, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  if (family == PinFamily::V4) return v4;
  return set_int(socket, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
}

SocketResult set_send_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return last_error();
  return {};
}

SocketResult set_non_blocking(NativeSocket socket, bool on) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return last_error();
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(socket, F_SETFL, wanted) != 0) return last_error();
  return {};
}

std::expected<NativeSocket, SocketError> duplicate_socket(NativeSocket socket) {
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error().error());
  return copy;
}

}  // namespace vexo::platform
