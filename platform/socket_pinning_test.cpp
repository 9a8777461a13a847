/*
 * Tests pinning at three levels: the replaceable service with a fake, the Linux backend's errors
 * on an ordinary socket, and its effect on traffic between network namespaces. For the last, the
 * fixture puts a listener in the server namespace; a test enters the client namespace, pins a
 * socket, connects, and compares the source address the server saw with the address of the
 * expected link. Those tests are skipped where namespaces cannot be used.
 */
#include "platform/socket_pinning.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fake/fake_socket_pinning.hpp"
#include "platform/linux/socket_pinning_linux.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_netns.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

using testing::EnterNamespace;
using testing::TwoPathNetwork;


sockaddr_in v4(const char* ip, std::uint16_t port) { return testing::sockaddr_v4(ip, port); }

std::string ip_text(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

std::array<std::uint8_t, 4> v4_bytes(const char* ip) {
  std::array<std::uint8_t, 4> out{};
  ::inet_pton(AF_INET, ip, out.data());
  return out;
}

TEST(SocketPinningService, TestsCanReplaceTheService) {
  auto fake = std::make_shared<FakeSocketPinning>();
  set_socket_pinning(fake);
  PinInterface iface{"eth9", 9, std::nullopt, std::nullopt};
  // 42 need not be an open socket, because the fake only records the call and answers.
  EXPECT_EQ(socket_pinning()->pin(42, iface, PinFamily::V6, true), PinnedBy::Device);
  fake->fail_with(SocketError{"No such device", ENODEV});
  EXPECT_EQ(socket_pinning()->pin(43, iface, PinFamily::V4, false).error(), (SocketError{"No such device", ENODEV}));
  // The call that was made to fail is recorded as well.
  ASSERT_EQ(fake->calls().size(), 2u);
  EXPECT_EQ(fake->calls()[0].socket, 42);
  EXPECT_EQ(fake->calls()[0].iface, iface);
  EXPECT_EQ(fake->calls()[0].family, PinFamily::V6);
  EXPECT_TRUE(fake->calls()[0].datagram);
  // The slot outlives this test, so a fake left in it would serve whatever runs later in the
  // process.
  set_socket_pinning(nullptr);
  EXPECT_NE(dynamic_cast<LinuxSocketPinning*>(socket_pinning().get()), nullptr);
}

TEST(LinuxSocketPinning, UnknownDeviceFailsWithTheSystemError) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  LinuxSocketPinning pinning(LinuxPinMode::Device);
  // The name has 16 characters, while a Linux interface name has room for 15, so no device can
  // bear it.
  auto result = pinning.pin(s.get(), PinInterface{"vexo-nonexistent", 0}, PinFamily::V4, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENODEV);
  EXPECT_EQ(result.error().text, std::strerror(ENODEV));
  // By address, an interface without an address of the family cannot pin.
  LinuxSocketPinning by_address(LinuxPinMode::Address);
  EXPECT_EQ(by_address.pin(s.get(), PinInterface{"x", 0}, PinFamily::V4, true).error().code, EADDRNOTAVAIL);
}

// Gives each test a new network and a listener on the server's address. A socket stays in the
// namespace it was made in, so listener_ goes on serving the server side while a test works in the
// client namespace.
class PinningInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure here keeps the test body from running, but TearDown() still runs.
    // That is why listener_ starts at -1 and is checked before it is closed.
    if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto made = TwoPathNetwork::create();
    ASSERT_TRUE(made) << made.error();
    net_.emplace(std::move(*made));
    EnterNamespace in_server(net_->server);
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = v4(TwoPathNetwork::kServer, 0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind left the port to the kernel; the chosen one is kept in host order for
    // connect_and_see_source().
    port_ = ntohs(addr.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // Connects `client` (made in the client namespace) to the server and
  // answers the source address the server saw.
  std::string connect_and_see_source(int client) {
    auto to = v4(TwoPathNetwork::kServer, port_);
    // connect() completes through the listen queue before anything accepts, so one thread can play
    // both sides. On failure the error text is returned in place of an address: the caller's
    // comparison then fails and shows the reason.
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::strerror(errno);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Each successful connection is accepted in the same call, so none stays queued to be mistaken
    // for the next client's.
    UniqueFd accepted(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    return accepted.get() < 0 ? std::strerror(errno) : ip_text(peer);
  }

  // Empty until SetUp() has found namespaces usable and built the network.
  std::optional<TwoPathNetwork> net_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PinningInNamespaces, DevicePinningChoosesTheLink) {
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  LinuxSocketPinning pinning(LinuxPinMode::Device);

  // The baseline: routing alone picks the first link, so a source address on the second one below
  // is the work of the pin.
  UniqueFd unpinned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect_and_see_source(unpinned.get()), TwoPathNetwork::kClientC1);

  UniqueFd pinned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(pinning.pin(pinned.get(), PinInterface{"c2", 0}, PinFamily::V4, false), PinnedBy::Device);
  EXPECT_EQ(connect_and_see_source(pinned.get()), TwoPathNetwork::kClientC2);

  // By index alone the name is looked up.
  UniqueFd by_index(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(pinning.pin(by_index.get(), PinInterface{"", ::if_nametoindex("c2")}, PinFamily::V4, false),
            PinnedBy::Device);
  EXPECT_EQ(connect_and_see_source(by_index.get()), TwoPathNetwork::kClientC2);
}

TEST_F(PinningInNamespaces, DatagramSocketsAlsoGetTheMulticastInterface) {
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  LinuxSocketPinning pinning;
  unsigned c1 = ::if_nametoindex("c1");

  UniqueFd udp4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(pinning.pin(udp4.get(), PinInterface{"c1", c1}, PinFamily::V4, true), PinnedBy::Device);
  char device[IF_NAMESIZE] = {};
  socklen_t len = sizeof device;
  ASSERT_EQ(::getsockopt(udp4.get(), SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
  EXPECT_STREQ(device, "c1");

  UniqueFd udp6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The index is given as 0 here, yet c1's real index must read back, so the backend has to find
  // it from the name.
  ASSERT_EQ(pinning.pin(udp6.get(), PinInterface{"c1", 0}, PinFamily::V6, true), PinnedBy::Device);
  int multicast = 0;
  // The earlier getsockopt() overwrote len with the length of the device name, so it is set again
  // for an int.
  len = sizeof multicast;
  ASSERT_EQ(::getsockopt(udp6.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &multicast, &len), 0);
  EXPECT_EQ(static_cast<unsigned>(multicast), c1);
}

TEST_F(PinningInNamespaces, AddressPinningBindsTheInterfaceAddress) {
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  LinuxSocketPinning pinning(LinuxPinMode::Address);
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Address mode needs the interface's own address of the socket's family; without one pin()
  // answers EADDRNOTAVAIL.
  PinInterface c2{"c2", 0, v4_bytes(TwoPathNetwork::kClientC2)};
  EXPECT_EQ(pinning.pin(s.get(), c2, PinFamily::V4, false), PinnedBy::Address);
  // Read before connecting, when only a bind made by pin() can have given the socket a local
  // address.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(ip_text(local), TwoPathNetwork::kClientC2);
  EXPECT_EQ(connect_and_see_source(s.get()), TwoPathNetwork::kClientC2);
}

}  // namespace
}  // namespace vexo::platform
