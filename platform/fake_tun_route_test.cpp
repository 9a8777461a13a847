// The in-memory TUN adapters and route table other tests stand on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/fake/fake_route_table.hpp"
#include "platform/fake/fake_tun_devices.hpp"

namespace vexo::platform {
namespace {

TEST(FakeTunDevices, CreatesListsAndCarriesPacketsBothWays) {
  auto interfaces = std::make_shared<FakeNetworkInterfaces>();
  FakeTunDevices devices;
  devices.list_in(interfaces);
  TunAdapterSettings settings{"vz0", 1380, IpPrefix{IpBytes::v4_of({198, 18, 0, 1}), 16}, std::nullopt, {}};

  // The refused open must leave no record: the next one still has to create vz0 and list it
  // exactly once.
  EXPECT_EQ(devices.open(settings, false).error().code, ENODEV);
  auto adapter = devices.open(settings, true);
  ASSERT_TRUE(adapter) << adapter.error().text;
  auto listed = interfaces->list_adapters();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().index, (*adapter)->index());
  // The /16 of the settings comes back as a netmask: 16 leading one bits are 255.255.0.0.
  EXPECT_EQ(listed->front().addresses.front().netmask, IpBytes::v4_of({255, 255, 0, 0}));
  // The ENODEV attempt counts as a call as well, so the successful open is at index 1.
  ASSERT_EQ(devices.calls().size(), 2u);
  EXPECT_TRUE(devices.calls()[1].create);

  int peer = devices.peer_fd("vz0");
  const std::uint8_t out[] = {0x45, 0, 0, 20}, in[] = {0x60, 1, 2};
  // Each record arrives whole, so the lengths 3 and 4 tell the two directions apart.
  ASSERT_EQ(::send(peer, in, sizeof in, 0), 3);
  std::uint8_t buf[64];
  EXPECT_EQ(::recv((*adapter)->packet_fd(), buf, sizeof buf, 0), 3);
  ASSERT_EQ(::send((*adapter)->packet_fd(), out, sizeof out, 0), 4);
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  // Resets the unique_ptr inside the expected, which destroys the adapter and closes its
  // descriptor.
  adapter->reset();
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0);  // the adapter's end is gone

  devices.fail_with(SocketError{"Operation not permitted", EPERM});
  // The set failure wins over the lookup: vz0 is known by now and would otherwise open.
  EXPECT_EQ(devices.open(settings, false).error().code, EPERM);
}

TEST(FakeRouteTable, DuplicatesAndMissingRowsHaveTheirKinds) {
  FakeRouteTable table;
  RouteEntry half{IpBytes::v4_of({0, 0, 0, 0}), 1, IpBytes::v4_of({198, 18, 0, 1}), 7, 0};
  ASSERT_TRUE(table.add(half));
  EXPECT_EQ(table.add(half).error().kind, RouteError::Kind::AlreadyExists);
  EXPECT_EQ(table.list()->size(), 1u);
  // Destination and prefix length are enough to find the row, though the later fields are left at
  // their defaults.
  EXPECT_TRUE(table.remove(RouteEntry{half.destination, 1}));
  EXPECT_EQ(table.remove(half).error().kind, RouteError::Kind::NotFound);
  // The refused duplicate is counted among the added rows too.
  EXPECT_EQ(table.added().size(), 2u);

  FakeAdapterDns dns;
  ASSERT_TRUE(dns.set_servers(7, false, {IpBytes::v4_of({1, 1, 1, 1})}));
  dns.fail_with(SocketError{"no", EIO});
  EXPECT_FALSE(dns.set_servers(7, false, {}));
  // The failed call leaves the earlier server in place but still counts as a call.
  EXPECT_EQ(dns.servers(7, false).size(), 1u);
  EXPECT_EQ(dns.calls(), 2u);
}

}  // namespace
}  // namespace vexo::platform
