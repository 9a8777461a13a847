// Packets over a real TUN descriptor, in a network namespace the test makes
// (root only), and the end of a device.
#include "engine/proxy/tun/packet_io.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <string_view>

#include "engine/testing/async_test.hpp"
#include "platform/fake/fake_tun_devices.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_netns.hpp"
#include "platform/tun_device.hpp"

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;
using test_support::run;

constexpr std::string_view kPayload = "through the tun";

sockaddr_in v4(const char* ip, std::uint16_t port) { return platform::testing::sockaddr_v4(ip, port); }

// An IPv4/UDP packet turned back to its sender: addresses and ports
// swapped, which leaves both checksums valid.
Packet turned_round(Packet packet) {
  std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  for (std::size_t i = 0; i < 4; ++i) std::swap(packet[12 + i], packet[16 + i]);
  for (std::size_t i = 0; i < 2; ++i) std::swap(packet[ihl + i], packet[ihl + 2 + i]);
  return packet;
}

class FdPacketIoOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto made = NetNamespace::create("pio");
    ASSERT_TRUE(made) << made.error();
    ns_.emplace(std::move(*made));
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok()) << inside_->error();
    platform::TunAdapterSettings settings{
        "vz0", 1400, platform::IpPrefix{platform::IpBytes::v4_of({10, 66, 0, 1}), 24}, std::nullopt, {}};
    auto adapter = platform::make_platform_tun_devices()->open(settings, true);
    ASSERT_TRUE(adapter) << adapter.error().text;
    adapter_ = std::move(*adapter);
  }
  void TearDown() override {
    adapter_.reset();
    inside_.reset();
    ns_.reset();
  }

  std::optional<NetNamespace> ns_;
  std::optional<EnterNamespace> inside_;
  std::unique_ptr<platform::TunAdapter> adapter_;
  asio::io_context io_;
};

// A datagram the namespace sends into the TUN comes out of the reader as
// one whole packet; written back turned round, the kernel delivers it to
// the sending socket.
TEST_F(FdPacketIoOnTun, UdpDatagramGoesOutAndComesBack) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto local = v4("10.66.0.1", 40001);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  auto io = make_fd_packet_io(io_.get_executor(), adapter_->packet_fd(), 1400);
  auto peer = v4("10.66.0.2", 5353);
  ASSERT_EQ(::sendto(sock.get(), kPayload.data(), kPayload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(kPayload.size()));

  auto exchange = [&]() -> asio::awaitable<std::optional<Packet>> {
    // Skip what else the kernel sends on a new link (IPv6 solicitations).
    for (int i = 0; i < 20; ++i) {
      auto read = io.reader->read();
      auto got = co_await std::move(read);
      if (!got || !*got) co_return std::nullopt;
      Packet packet = std::move(**got);
      if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
      auto write = io.writer->write(turned_round(packet));
      auto written = co_await std::move(write);
      EXPECT_TRUE(written) << written.error().message();
      co_return packet;
    }
    co_return std::nullopt;
  };
  auto packet = run(io_, exchange());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 28 + kPayload.size());
  EXPECT_EQ(std::memcmp(packet->data() + 16, &peer.sin_addr, 4), 0);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(packet->data() + 28), packet->size() - 28), kPayload);

  pollfd p{sock.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, static_cast<ssize_t>(kPayload.size()));
  EXPECT_EQ(std::string_view(buf, static_cast<std::size_t>(n)), kPayload);
  EXPECT_EQ(from.sin_port, peer.sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, peer.sin_addr.s_addr);
}

// Deleting the interface under a waiting reader ends the device.
TEST_F(FdPacketIoOnTun, DeletedInterfaceEndsTheReader) {
  auto io = make_fd_packet_io(io_.get_executor(), adapter_->packet_fd(), 1400);
  auto drain = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 20; ++i) {
      auto read = io.reader->read();
      auto got = co_await std::move(read);
      if (!got) co_return false;
      if (!*got) co_return true;
    }
    co_return false;
  };
  // Runs once the reader waits.
  std::optional<std::string> deleted;
  asio::post(io_, [&] {
    auto done = ns_->ip({"link", "del", "vz0"});
    deleted = done ? "" : done.error();
  });
  EXPECT_TRUE(run(io_, drain()));
  EXPECT_EQ(deleted, "");
}

// A socket pair standing in for the device, without a namespace: the
// reader and writer over one end, `peer` the other.
struct FakeDevice {
  FakeDevice() {
    auto opened = devices.open(platform::TunAdapterSettings{"vz0", 1500, std::nullopt, std::nullopt, {}}, true);
    if (!opened) return;
    adapter = std::move(*opened);
    peer = devices.peer_fd("vz0");
    io = make_fd_packet_io(ctx.get_executor(), adapter->packet_fd(), 0);
  }
  platform::FakeTunDevices devices;
  std::unique_ptr<platform::TunAdapter> adapter;
  int peer = -1;
  asio::io_context ctx;
  FdPacketIo io;
};

// Without a namespace: end of file on a socket pair standing in for the
// device ends the reader; empty packets are not written.
TEST(FdPacketIo, EndOfFileIsTheEndAndEmptyPacketsAreSkipped) {
  FakeDevice fake;
  ASSERT_TRUE(fake.adapter);
  const int peer = fake.peer;
  auto& ctx = fake.ctx;
  auto& io = fake.io;
  const std::uint8_t in[] = {0x45, 1, 2, 3};
  ASSERT_EQ(::send(peer, in, sizeof in, 0), 4);
  auto task = [&]() -> asio::awaitable<std::vector<std::optional<Packet>>> {
    std::vector<std::optional<Packet>> seen;
    auto empty = io.writer->write(Packet{});
    EXPECT_TRUE(co_await std::move(empty));
    auto small = io.writer->write(Packet{0x60, 9});
    EXPECT_TRUE(co_await std::move(small));
    auto first = io.reader->read();
    seen.push_back((co_await std::move(first)).value());
    ::shutdown(peer, SHUT_WR);
    auto second = io.reader->read();
    seen.push_back((co_await std::move(second)).value());
    co_return seen;
  };
  auto seen = run(ctx, task());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Packet(in, in + 4));
  EXPECT_EQ(seen[1], std::nullopt);
  std::uint8_t buf[8];
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 2);  // only the non-empty packet
  EXPECT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);
}

// More packets than one burst takes, then the end: all of them in order
// before the end.
TEST(FdPacketIo, BurstsKeepTheOrderAndTheEndComesAfterThePackets) {
  FakeDevice fake;
  ASSERT_TRUE(fake.adapter);
  constexpr int kPackets = 150;
  for (int i = 0; i < kPackets; ++i) {
    const std::uint8_t packet[] = {0x45, static_cast<std::uint8_t>(i), 7};
    ASSERT_EQ(::send(fake.peer, packet, sizeof packet, 0), 3);
  }
  ::shutdown(fake.peer, SHUT_WR);
  auto task = [&]() -> asio::awaitable<std::vector<std::optional<Packet>>> {
    std::vector<std::optional<Packet>> seen;
    for (int i = 0; i <= kPackets; ++i) {
      auto reading = fake.io.reader->read();
      auto read = co_await std::move(reading);
      if (!read) break;
      seen.push_back(std::move(*read));
    }
    co_return seen;
  };
  auto seen = run(fake.ctx, task());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPackets + 1));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(seen[i], (Packet{0x45, static_cast<std::uint8_t>(i), 7})) << i;
  EXPECT_EQ(seen.back(), std::nullopt);
}

}  // namespace
}  // namespace vexo::engine::proxy::tun
