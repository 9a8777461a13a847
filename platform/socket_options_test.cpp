/*
 * Sets options through the platform functions and reads them back from the kernel with
 * getsockopt() or fcntl(), so a function that answered success without any effect would fail here.
 * Packet information and socket duplication are also proved by real datagrams over loopback.
 * Refusals are provoked with descriptor -1 and with IPv6 options on IPv4 sockets, and must come
 * back as errors that carry the system's number.
 */
#include "platform/socket_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

// The value starts at -1 so that a failed getsockopt() cannot pass for an option that is off. The
// failure is recorded and the calling test goes on.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << std::strerror(errno);
  return value;
}

TEST(SocketOptions, FlagsReachTheSocket) {
  UniqueFd tcp(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(tcp.valid() && udp.valid());
  struct Case {
    const char* name;
    // The pointer's type picks the bool overload of set_keep_alive(), which has another one taking
    // KeepAliveTiming.
    SocketResult (*set)(NativeSocket, bool);
    int fd;
    int level;
    int option;
  };
  const Case cases[] = {
      {"no delay", set_no_delay, tcp.get(), IPPROTO_TCP, TCP_NODELAY},
      {"keep-alive", set_keep_alive, tcp.get(), SOL_SOCKET, SO_KEEPALIVE},
      {"reuse address", set_reuse_address, tcp.get(), SOL_SOCKET, SO_REUSEADDR},
      {"reuse port", set_reuse_port, tcp.get(), SOL_SOCKET, SO_REUSEPORT},
      {"v6 only", set_v6_only, tcp.get(), IPPROTO_IPV6, IPV6_V6ONLY},
      {"broadcast", set_broadcast, udp.get(), SOL_SOCKET, SO_BROADCAST},
  };
  // Both directions are tried because a new socket already holds one of the two values: switching
  // on or off alone could pass without having changed anything.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(c.fd, true)) << c.name;
    EXPECT_EQ(int_option(c.fd, c.level, c.option), 1) << c.name;
    ASSERT_TRUE(c.set(c.fd, false)) << c.name;
    EXPECT_EQ(int_option(c.fd, c.level, c.option), 0) << c.name;
  }
}

TEST(SocketOptions, KeepAliveTimingBuffersTimeoutAndBlocking) {
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The two times differ so that mixed-up options would show: 7 must come back as the idle time
  // and 3 as the interval.
  ASSERT_TRUE(set_keep_alive(tcp.get(), KeepAliveTiming{std::chrono::seconds(7), std::chrono::seconds(3)}));
  EXPECT_EQ(int_option(tcp.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(int_option(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL), 3);

  // Linux doubles what it is asked for, for its own bookkeeping.
  ASSERT_TRUE(set_receive_buffer(tcp.get(), 65536));
  // The check is "at least" and not "equal": a request for 65536 that is granted and doubled reads
  // back as 131072.
  EXPECT_GE(int_option(tcp.get(), SOL_SOCKET, SO_RCVBUF), 65536);
  ASSERT_TRUE(set_send_buffer(tcp.get(), 32768));
  EXPECT_GE(int_option(tcp.get(), SOL_SOCKET, SO_SNDBUF), 32768);

  ASSERT_TRUE(set_send_timeout(tcp.get(), std::chrono::milliseconds(2500)));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(tcp.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // 2500 ms splits into 2 whole seconds and a rest of 500 ms, which timeval holds as 500000
  // microseconds.
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);

  ASSERT_TRUE(set_non_blocking(tcp.get(), true));
  EXPECT_NE(::fcntl(tcp.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(set_non_blocking(tcp.get(), false));
  EXPECT_EQ(::fcntl(tcp.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketOptions, PacketInfoGivesTheAddressADatagramWasSentTo) {
  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // The bind asked for port 0, so the kernel chose one. getsockname() writes it into any in
  // network byte order, and it is copied to the destination below without conversion.
  socklen_t len = sizeof any;
  ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&any), &len);
  ASSERT_TRUE(set_receive_packet_info(rx.get(), PinFamily::V4, true));

  UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = any.sin_port;
  ::inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
  ASSERT_EQ(::sendto(tx.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);

  char data[4];
  iovec iov{data, sizeof data};
  // CMSG_SPACE counts the header and padding besides the payload. The alignment is needed because
  // CMSG_FIRSTHDR gives a cmsghdr pointer into this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // recvmsg() reads this as the room available and overwrites it with the length used.
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(rx.get(), &msg, 0), 1);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(cm, nullptr);
  ASSERT_EQ(cm->cmsg_level, IPPROTO_IP);
  ASSERT_EQ(cm->cmsg_type, IP_PKTINFO);
  in_pktinfo info{};
  // Copied rather than cast, since CMSG_DATA promises no alignment that suits in_pktinfo.
  std::memcpy(&info, CMSG_DATA(cm), sizeof info);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.3");

  UniqueFd rx6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(set_receive_packet_info(rx6.get(), PinFamily::V6, true));
  EXPECT_EQ(int_option(rx6.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
}

TEST(SocketOptions, DuplicateSocketReceivesOnTheSameAddress) {
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Without the port the kernel chose, addr would still say port 0 and the datagram below would
  // have no destination.
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto copy = duplicate_socket(udp.get());
  ASSERT_TRUE(copy) << copy.error().text;
  UniqueFd twin(*copy);
  EXPECT_NE(twin.get(), udp.get());
  // Close-on-exec belongs to the descriptor and not to the socket, so a copy made with plain dup()
  // would lack it.
  EXPECT_EQ(::fcntl(twin.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The original closed, the copy still holds the port and its datagrams.
  udp.reset();
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
  char got = 0;
  EXPECT_EQ(::recv(twin.get(), &got, 1, 0), 1);
  EXPECT_EQ(got, 'x');
  EXPECT_FALSE(duplicate_socket(-1));
}

TEST(SocketOptions, MarkNeedsTheNetworkAdministrationRight) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Both outcomes are covered: without the right the error must be EPERM and the test is then
  // skipped, with it the mark must read back.
  auto marked = set_socket_mark(s.get(), 0x5a);
  if (!marked) {
    EXPECT_EQ(marked.error().code, EPERM);
    GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN: " << marked.error().text;
  }
  EXPECT_EQ(int_option(s.get(), SOL_SOCKET, SO_MARK), 0x5a);
}

TEST(SocketOptions, DontFragmentSetsPathMtuDiscoveryOnEachFamily) {
  UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(v4.valid() && v6.valid());
  ASSERT_TRUE(set_dont_fragment(v4.get(), PinFamily::V4));
  EXPECT_EQ(int_option(v4.get(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  // This one call sets two options on the IPv6 socket, and both are read back.
  ASSERT_TRUE(set_dont_fragment(v6.get(), PinFamily::V6));
  EXPECT_EQ(int_option(v6.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
  // A dual-stack socket's IPv4 datagrams are kept whole as well.
  EXPECT_EQ(int_option(v6.get(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  // The IPv6 option on an IPv4 socket is refused with the system's error.
  auto refused = set_dont_fragment(v4.get(), PinFamily::V6);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, 0);
}

TEST(SocketOptions, RefusalsCarryTheSystemError) {
  auto bad = set_no_delay(-1, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (SocketError{std::strerror(EBADF), EBADF}));
  // SO_KEEPALIVE comes first and is already refused, so its error is the one returned.
  EXPECT_EQ(set_keep_alive(-1, KeepAliveTiming{}).error().code, EBADF);
  EXPECT_EQ(set_non_blocking(-1, true).error().code, EBADF);
  // An IPv6 option on an IPv4 socket.
  UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto refused = set_v6_only(v4.get(), false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, 0);
}

}  // namespace
}  // namespace vexo::platform
