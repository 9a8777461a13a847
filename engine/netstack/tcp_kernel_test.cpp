// The TCP socket against the kernel's TCP through a TUN device in a
// namespace the test makes: the kernel listens and our socket connects
// (IPv4), our socket listens on any address and the kernel connects (IPv6).
// 4 MiB each way, checked byte for byte, with half-closes in which each
// side reads the other's end of data.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/netstack/tcp_socket.hpp"
#include "engine/netstack/tcp_stream_test_support.hpp"
#include "engine/netstack/tun_peer_test_support.hpp"

namespace vexo::engine::netstack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::PatternStream;
using testing::stream_byte;
using testing::TunPeer;

constexpr std::uint64_t kTotal = 4 << 20;


IpEndpoint parse_endpoint(const char* address, std::uint16_t port) {
  IpEndpoint e;
  e.port = port;
  if (::inet_pton(AF_INET, address, e.address.bytes.data()) != 1) {
    e.address.v6 = true;
    ::inet_pton(AF_INET6, address, e.address.bytes.data());
  }
  return e;
}

// What the kernel's side saw.
struct KernelSide {
  std::string error;
  std::uint64_t received = 0;
  bool corrupt = false;
};

// Reads to the end of data, checking the pattern; then sends `send` bytes
// and shuts its sending side.
void kernel_exchange(int fd, std::uint8_t read_seed, std::uint64_t send, std::uint8_t send_seed, KernelSide& out,
                     bool send_first) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Bytes buf(256 * 1024);
  const auto do_read = [&] {
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0) {
        out.error = std::string("recv: ") + std::strerror(errno);
        return;
      }
      for (ssize_t i = 0; i < n; ++i) out.corrupt |= buf[i] != stream_byte(out.received + i, read_seed);
      out.received += static_cast<std::uint64_t>(n);
    }
  };
  const auto do_send = [&] {
    for (std::uint64_t sent = 0; sent < send;) {
      const std::size_t n = std::min<std::uint64_t>(buf.size(), send - sent);
      for (std::size_t i = 0; i < n; ++i) buf[i] = stream_byte(sent + i, send_seed);
      const ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) {
        out.error = std::string("send: ") + std::strerror(errno);
        return;
      }
      sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  };
  if (send_first) {
    do_send();
    do_read();
  } else {
    do_read();
    do_send();
  }
}

// Our side: the socket driven by packets from the device and the real clock.
struct Driver {
  Driver(const TunPeer& t, TcpSocket& s) : tun(t), socket(s) {}
  const TunPeer& tun;
  TcpSocket& socket;
  Bytes in = Bytes(65536);
  Bytes out = Bytes(65536);
  std::function<void()> app;
  std::size_t bad_checksums = 0;

  void take(ConstBytes packet) {
    const auto ip = parse_ip(packet);
    if (!ip || ip->transport() != Transport::tcp) return;  // router solicitations and the like
    const auto tcp = parse_tcp(ip->payload);
    if (!tcp) return;
    if (transport_checksum(*ip, ip->payload) != 0) {
      ++bad_checksums;
      return;
    }
    if (socket.accepts(*ip, *tcp)) socket.process(Clock::now(), *ip, *tcp);
  }

  bool run(const std::function<bool()>& done, Duration limit = 60s) {
    const Instant deadline = Clock::now() + limit;
    while (!done()) {
      Instant now = Clock::now();
      if (now > deadline) return false;
      if (app) app();
      while (const auto n = socket.dispatch(now, out, TunPeer::kMtu)) {
        if (!tun.write(ConstBytes(out.data(), *n))) return false;
      }
      now = Clock::now();
      const auto at = socket.poll_at(now);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(at ? *at - now : Duration(50ms));
      wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
      for (int i = 0; i < 512; ++i) {
        const auto n = tun.read(in, i == 0 ? wait : 0ms);
        if (!n) break;
        take(ConstBytes(in.data(), *n));
      }
    }
    return true;
  }
};

void expect_all_through(const KernelSide& kernel, const PatternStream& stream, const Driver& driver) {
  EXPECT_EQ(kernel.error, "");
  EXPECT_EQ(kernel.received, kTotal);
  EXPECT_FALSE(kernel.corrupt);
  EXPECT_EQ(stream.received, kTotal);
  EXPECT_FALSE(stream.corrupt);
  EXPECT_EQ(driver.bad_checksums, 0u);
}

class TcpKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TunPeer::unavailable()) GTEST_SKIP() << *reason;
    auto tun = TunPeer::create("tcp");
    if (!tun) GTEST_SKIP() << "no TUN device in a namespace here: " << tun.error();
    tun_.emplace(std::move(*tun));
  }
  std::optional<TunPeer> tun_;
};

TEST_F(TcpKernel, ConnectToKernelListenerBothWaysWithHalfClose) {
  std::promise<std::uint16_t> port_promise;
  auto port_future = port_promise.get_future();
  KernelSide kernel;
  std::thread peer([&] {
    tun_->in_namespace([&](bool ok) {
      if (!ok) {
        kernel.error = "setns";
        port_promise.set_value(0);
        return;
      }
      const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, TunPeer::kKernelV4, &a.sin_addr);
      socklen_t len = sizeof a;
      if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
          ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        kernel.error = std::string("listen: ") + std::strerror(errno);
        port_promise.set_value(0);
        return;
      }
      port_promise.set_value(ntohs(a.sin_port));
      pollfd p{ls, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) {
        kernel.error = "no connection";
        ::close(ls);
        return;
      }
      const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(ls);
      // Reads our 4 MiB to our FIN, then sends its 4 MiB and its FIN.
      kernel_exchange(fd, 1, kTotal, 2, kernel, false);
      ::close(fd);
    });
  });
  const std::uint16_t port = port_future.get();
  ASSERT_NE(port, 0) << kernel.error;

  TcpSocket socket;
  ASSERT_TRUE(socket.connect(parse_endpoint("10.77.0.2", 40001), parse_endpoint(TunPeer::kKernelV4, port), 0xFFFF0000u)
                  .has_value());
  PatternStream stream{.total = kTotal, .send_seed = 1, .recv_seed = 2, .close_when_sent = true};
  Driver driver(*tun_, socket);
  driver.app = [&] {
    stream.send_to(socket);
    stream.receive_from(socket);
  };
  const bool finished = driver.run([&] { return socket.peer_finished(); });
  peer.join();
  ASSERT_TRUE(finished) << tcp_state_name(socket.state()) << " received " << stream.received;
  expect_all_through(kernel, stream, driver);
  // We closed first: TIME-WAIT once the kernel's FIN is acknowledged.
  EXPECT_TRUE(driver.run([&] { return socket.state() == TcpState::time_wait; }, 5s)) << tcp_state_name(socket.state());
}

TEST_F(TcpKernel, KernelConnectsToAnyIpListenerOverIpv6) {
  TcpSocket socket;
  ASSERT_TRUE(socket.listen(IpEndpoint{.address = IpAddress{.v6 = true, .bytes = {}}, .port = 443}, 77).has_value());
  KernelSide kernel;
  std::thread peer([&] {
    tun_->in_namespace([&](bool ok) {
      if (!ok) {
        kernel.error = "setns";
        return;
      }
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(443);
      ::inet_pton(AF_INET6, "fd00:77::99", &a.sin6_addr);  // any address behind the device
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        kernel.error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return;
      }
      // Sends 4 MiB and its FIN first, then reads ours to our FIN.
      kernel_exchange(fd, 4, kTotal, 3, kernel, true);
      ::close(fd);
    });
  });
  // Our answer starts only after the kernel's end of data.
  PatternStream stream{.total = 0, .send_seed = 4, .recv_seed = 3};
  Driver driver(*tun_, socket);
  driver.app = [&] {
    stream.send_to(socket);
    stream.receive_from(socket);
  };
  bool finished = driver.run([&] { return socket.peer_finished(); });
  EXPECT_EQ(socket.state(), TcpState::close_wait);
  stream.total = kTotal;
  stream.close_when_sent = true;
  finished = finished && driver.run([&] { return socket.state() == TcpState::closed; });
  peer.join();
  ASSERT_TRUE(finished) << tcp_state_name(socket.state()) << " received " << stream.received;
  EXPECT_EQ(socket.local_endpoint(), parse_endpoint("fd00:77::99", 443));
  expect_all_through(kernel, stream, driver);
}

}  // namespace
}  // namespace vexo::engine::netstack
