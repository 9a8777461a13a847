#pragma once
// For tests and benchmarks: loopback ports that were free a moment ago,
// whether something accepts (TCP) or is bound (UDP) on one, and blocking
// sends and reads on a connected socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace vexo::engine::test_support {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A TCP port on loopback bound, never listening, for as long as this
// lives; with `reuse` bound with SO_REUSEADDR, so that a server setting it
// too can still bind the port.
class BoundLoopbackPort {
 public:
  BoundLoopbackPort(const BoundLoopbackPort&) = delete;
  BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;
  ~BoundLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0 when no port could be bound.
  std::uint16_t port() const { return port_; }

 protected:
  explicit BoundLoopbackPort(bool reuse) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in sa = loopback_address(0);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && (!reuse || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port on loopback that refuses every connection for as long as this
// lives: bound but never listening, so no other test can take it meanwhile
// (a port that was merely free may be listened on by a test beside this one).
class RefusingLoopbackPort : public BoundLoopbackPort {
 public:
  RefusingLoopbackPort() : BoundLoopbackPort(false) {}
};

// A TCP port on loopback held for a server that binds it later, for as long
// as this lives: bound with SO_REUSEADDR but never listening. Meanwhile no
// bind to port 0 and no outgoing connection is given the port, so a test
// beside this one cannot take it between its choice and the server's own
// bind (a port that was merely free may be, say, by a peer listening on
// port 0, which the server's wait would then take for the server). A server
// that sets SO_REUSEADDR itself (Go's listeners, nginx, Boost.Asio's
// acceptors) still binds it; drop this once the server listens.
class HeldLoopbackPort : public BoundLoopbackPort {
 public:
  HeldLoopbackPort() : BoundLoopbackPort(true) {}
};

// `type`: SOCK_STREAM for a TCP port, SOCK_DGRAM for a UDP one.
inline std::uint16_t free_loopback_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa = loopback_address(0);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A port free for TCP and UDP at once, for a server that takes both on one
// port (DNS): a port free for one protocol may be taken for the other by a
// test running beside it.
inline std::uint16_t free_loopback_port_both() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address(0);
    socklen_t len = sizeof sa;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(tcp);
      continue;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool both = ::bind(udp, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(sa.sin_port);
  }
  return free_loopback_port(SOCK_DGRAM);
}

// A listening socket on 127.0.0.1 with a kernel-chosen port (made before a
// fork, so both sides know the port); -1 when it failed.
inline int loopback_listener(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sa = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A UDP port cannot be probed by connecting: it is taken when binding it
// fails with EADDRINUSE.
inline bool udp_port_bound(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in sa = loopback_address(port);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// A forked child with a pipe each way, for benchmarks that measure only
// their own process while the peers run in the child.
struct ForkedChild {
  pid_t pid = -1;
  int to_child = -1;  // the parent's ends
  int from_child = -1;
};

// Forks after flushing stdio; the child runs `child(from_parent, to_parent)`
// and ends with it. None when a pipe or the fork failed.
template <typename Child>
std::optional<ForkedChild> fork_with_pipes(Child child) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    child(down[0], up[1]);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return std::nullopt;
  }
  return ForkedChild{pid, down[1], up[0]};
}

// Sends all `n` bytes (no SIGPIPE); false once the peer is gone.
inline bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly `n` bytes; false on the end or an error before them.
inline bool recv_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The inode of the socket listening on 127.0.0.1:`port` (from /proc/net/tcp),
// or none. The same inode before and after a reload means the same socket
// stayed open all along.
inline std::optional<std::string> listening_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // A loaded machine lists many thousand sockets: only lines naming the
    // port are taken apart.
    if (line.find(local) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local_address == local && state == "0A") return inode;
  }
  return std::nullopt;
}

}  // namespace vexo::engine::test_support
