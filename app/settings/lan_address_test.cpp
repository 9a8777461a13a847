#include "app/settings/lan_address.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/fake/fake_network_interfaces.hpp"

namespace vexo::app::settings {
namespace {

TEST(LanAddressTest, VirtualNamesByTheLoopbackPatternPrefixesAndParts) {
  struct Case {
    const char* lowerName;
    bool isVirtual;
  };
  const Case cases[] = {
      {"lo", true},
      {"lo0", true},
      {"local", false},
      {"lo0a", false},
      {"veth0a1b", true},
      {"vethernet (lan)", false},
      {"vethernet (default switch)", true},
      {"vethernet (wsl)", true},
      {"docker0", true},
      {"br-1f2e", true},
      {"tailscale0", true},
      {"utun3", true},
      {"tun0", true},
      {"my vexowg adapter", true},
      {"vmware network adapter vmnet8", true},
      {"wlan0", false},
      {"eth0", false},
      {"enp3s0", false},
      {"wi-fi", false},
      {"local area connection", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isVirtualInterfaceName(c.lowerName), c.isVirtual) << c.lowerName;
}

TEST(LanAddressTest, PrivateRangeRanks) {
  struct Case {
    const char* address;
    int rank;
  };
  const Case cases[] = {
      {"192.168.1.20", 3}, {"10.0.0.5", 2},    {"172.16.0.1", 1},     {"172.31.255.254", 1},
      {"172.15.0.1", -1},  {"172.32.0.1", -1}, {"100.64.0.1", -1},    {"203.0.113.5", -1},
      {"fe80::1", -1},     {"192.168.1", -1},  {"192.168.1.2.3", -1}, {"192.168.x.1", -1},
      {"192.168..1", -1},  {"", -1},           {"10.999.999.999", 2},  // parts are not checked against 255
  };
  for (const Case& c : cases) EXPECT_EQ(privateRangeRank(c.address), c.rank) << c.address;
}

TEST(LanAddressTest, PickPrefersRangeThenPhysicalNameThenTextOrder) {
  using List = std::vector<InterfaceAddress>;
  struct Case {
    const char* name;
    List list;
    std::optional<std::string> picked;
  };
  const Case cases[] = {
      {"a virtual switch loses", {{"192.168.1.20", "Wi-Fi"}, {"172.28.0.1", "vEthernet (WSL)"}}, "192.168.1.20"},
      {"range beats a physical name", {{"10.0.0.5", "Ethernet"}, {"192.168.0.7", "Wi-Fi"}}, "192.168.0.7"},
      {"same range: the physical name",
       {{"192.168.0.3", "Local Area Connection"}, {"192.168.56.1", "Ethernet 2"}},
       "192.168.56.1"},
      {"same rank and kind: the first name", {{"10.1.1.1", "b"}, {"10.2.2.2", "a"}}, "10.2.2.2"},
      {"same name: the first address", {{"10.2.2.2", "a"}, {"10.1.1.1", "a"}}, "10.1.1.1"},
      {"nothing private", {{"100.64.0.1", "eth0"}, {"203.0.113.5", "eth1"}}, std::nullopt},
      {"our own tunnel is never chosen", {{"192.168.77.1", "VexoWG"}, {"10.0.0.9", "eth0"}}, "10.0.0.9"},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pickLanAddress(c.list), c.picked) << c.name;
}

TEST(LanAddressTest, TheListingLeavesOutLoopbackAndLinkLocalAndKeepsThePlatformsOrder) {
  auto fake = std::make_shared<platform::FakeNetworkInterfaces>();
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return platform::AdapterAddress{platform::IpBytes::v4_of({a, b, c, d})};
  };
  std::array<std::uint8_t, 16> linkLocal6{0xfe, 0x80};
  linkLocal6[15] = 1;
  std::array<std::uint8_t, 16> global6{0x20, 0x01, 0x0d, 0xb8};
  global6[15] = 5;
  fake->set_adapters({
      platform::Adapter{.name = "lo", .addresses = {v4(127, 0, 0, 1)}, .loopback = true},
      platform::Adapter{.name = "eth0",
                        .addresses = {v4(169, 254, 3, 4), v4(10, 0, 0, 5),
                                      platform::AdapterAddress{platform::IpBytes::v6_of(linkLocal6)},
                                      platform::AdapterAddress{platform::IpBytes::v6_of(global6)}}},
      platform::Adapter{.name = "wlan0", .addresses = {v4(192, 168, 0, 7)}},
  });
  platform::set_network_interfaces(fake);
  const std::vector<InterfaceAddress> expected{{"10.0.0.5", "eth0"}, {"2001:db8::5", "eth0"}, {"192.168.0.7", "wlan0"}};
  EXPECT_EQ(listInterfaceAddresses(), expected);
  auto looking = lanAddressForSharing();
  ASSERT_TRUE(looking.ready());
  EXPECT_EQ(looking.get(), std::optional<std::string>("192.168.0.7"));
  // A failing listing: no address, no throw.
  fake->fail_with(platform::SocketError{});
  EXPECT_TRUE(listInterfaceAddresses().empty());
  platform::set_network_interfaces(nullptr);
}

}  // namespace
}  // namespace vexo::app::settings
