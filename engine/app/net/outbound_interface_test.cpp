#include "engine/app/net/outbound_interface.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>


#include "platform/fake/fake_network_interfaces.hpp"

namespace vexo::engine::net {
namespace {

using platform::Adapter;
using platform::AdapterAddress;
using platform::DefaultRoute;
using platform::IpBytes;

IpBytes ip(const char* text) {
  IpBytes out;
  if (::inet_pton(AF_INET, text, out.bytes.data()) == 1) return out;
  out.v6 = true;
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.bytes.data()), 1) << text;
  return out;
}
std::array<std::uint8_t, 16> v6(const char* text) { return ip(text).bytes; }

AdapterAddress entry(const char* addr, const char* mask = nullptr, const char* brd = nullptr) {
  AdapterAddress a{ip(addr)};
  if (mask) a.netmask = ip(mask);
  if (brd) a.broadcast = ip(brd);
  return a;
}

Adapter adapter(std::string name, std::uint32_t index, std::vector<AdapterAddress> addrs) {
  return Adapter{std::move(name), std::nullopt, index, std::move(addrs)};
}

std::vector<std::string> names(const std::vector<OutboundInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

class WithFakeInterfaces : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_network_interfaces(fake_); }
  void TearDown() override {
    platform::set_network_interfaces(nullptr);
    reset_tun_adapter_names();
  }
  std::shared_ptr<platform::FakeNetworkInterfaces> fake_ = std::make_shared<platform::FakeNetworkInterfaces>();
};

TEST(OutboundInterfaceBuild, SkipsUnusableEntriesAndKeepsTheChosenEntrysMaskAndBroadcast) {
  auto iface = build_outbound_interface(
      Adapter{"Ethernet",
              "aa:bb:cc:dd:ee:ff",
              4,
              {entry("127.0.0.1", "255.0.0.0"), entry("169.254.3.3", "255.255.0.0"),
               entry("fe80::1", "ffff:ffff:ffff:ffff::"), entry("192.0.2.10", "255.255.255.0", "192.0.2.255"),
               entry("10.0.0.1", "255.0.0.0"), entry("fd12::5", "ffff:ffff:ffff:ffff::"), entry("2606:4700::1")}});
  EXPECT_EQ(iface.name, "Ethernet");
  EXPECT_EQ(iface.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(iface.index, 4u);
  EXPECT_EQ(iface.ipv4, ip("192.0.2.10").v4());
  EXPECT_EQ(iface.netmask, ip("255.255.255.0").v4());
  EXPECT_EQ(iface.broadcast, ip("192.0.2.255").v4());
  EXPECT_EQ(iface.ipv6, v6("fd12::5"));  // unique-local counts, first one wins
  EXPECT_EQ(iface.netmask_v6, v6("ffff:ffff:ffff:ffff::"));
  EXPECT_EQ(iface.broadcast_v6, std::nullopt);
}

TEST(OutboundInterfaceBuild, ReachabilityFollowsTheSpecialPurposeRegistry) {
  struct Case {
    const char* addr;
    bool reachable;
  };
  for (auto [addr, reachable] : std::vector<Case>{
           {"2606:4700::1", true},  {"::1", false},        {"::", false},           {"::ffff:1.2.3.4", false},
           {"64:ff9b:1::1", false}, {"100::1", false},     {"2001::1", false},      {"2001:1::1", true},
           {"2001:1::3", false},    {"2001:3::9", true},   {"2001:4:112::1", true}, {"2001:20::1", true},
           {"2001:3f::1", true},    {"2001:40::1", false}, {"2001:db8::1", false},  {"2002::1", false},
           {"3fff::1", false},      {"5f00::1", false},    {"fe80::1", false},      {"fd00::1", false},
       }) {
    EXPECT_EQ(is_globally_reachable_v6(v6(addr)), reachable) << addr;
  }
  EXPECT_FALSE(is_global_unicast_v6(v6("fd00::1")));
  EXPECT_FALSE(is_global_unicast_v6(v6("2001:2::1")));
  EXPECT_FALSE(is_global_unicast_v6(v6("ff02::1")));
  EXPECT_TRUE(is_global_unicast_v6(v6("2606:4700::1")));
}

TEST(OutboundInterfaceSort, RanksIpv6ThenGlobalUnicastThenNameTableThenSystemOrder) {
  struct Case {
    const char* what;
    std::vector<Adapter> adapters;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases{
      {"an IPv6 address ranks before the name table",
       {adapter("Ethernet", 1, {entry("192.0.2.1")}), adapter("Wi-Fi", 2, {entry("192.0.2.2"), entry("2606:4700::2")})},
       {"Wi-Fi", "Ethernet"}},
      {"the name table decides among IPv4-only adapters",
       {adapter("Wi-Fi", 1, {entry("192.0.2.1")}), adapter("Ethernet 2", 2, {entry("192.0.2.2")})},
       {"Ethernet 2", "Wi-Fi"}},
      {"global unicast beats unique-local",
       {adapter("Ethernet", 1, {entry("fd00::1")}), adapter("Other", 2, {entry("2606:4700::2")})},
       {"Other", "Ethernet"}},
      {"unknown names keep the system order, after the table",
       {adapter("zeta", 1, {entry("192.0.2.1")}), adapter("alpha", 2, {entry("192.0.2.2")}),
        adapter("Tailscale", 3, {entry("100.64.0.1")})},
       {"Tailscale", "zeta", "alpha"}},
      {"tunnels and adapters without a usable address are dropped",
       {adapter("utun1989", 1, {entry("198.18.0.1")}), adapter("tun0", 2, {entry("10.8.0.2")}),
        adapter("lo", 3, {entry("127.0.0.1"), entry("::1")}), adapter("eth0", 4, {entry("192.0.2.9")})},
       {"eth0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(sorted_outbound_interfaces(c.adapters, {}, "utun1989")), c.expected) << c.what;
  }
}

TEST(OutboundInterfaceSort, DefaultRouteAdaptersComeFirstAmongEquals) {
  std::vector<Adapter> adapters{adapter("eth0", 2, {entry("192.0.2.1")}), adapter("wlan0", 3, {entry("192.0.2.2")}),
                                adapter("eth1", 4, {entry("192.0.2.3")})};
  std::vector<DefaultRoute> routes{{4, false, 10, std::nullopt}, {3, false, 20, std::nullopt}};
  EXPECT_EQ(names(sorted_outbound_interfaces(adapters, routes, "")),
            (std::vector<std::string>{"eth1", "wlan0", "eth0"}));
}

// The engine's own adapter may be named anything by its settings; it must
// never be chosen, even when its name does not contain "tun".
TEST_F(WithFakeInterfaces, NeverChoosesTheEnginesOwnAdapterWhateverItsName) {
  fake_->set_adapters(
      {adapter("VexoGate", 7, {entry("198.18.0.1"), entry("fd00:198::1")}), adapter("eth0", 2, {entry("192.0.2.1")})});
  fake_->set_default_routes({{7, false, 0, std::nullopt}});
  set_tun_adapter_name("VexoGate");
  auto chosen = sort_outbound_interfaces();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "eth0");
  // Looking it up by name still finds it: the filter is the choice's only.
  ASSERT_TRUE(get_interface_by_name("VexoGate"));
  EXPECT_EQ(get_interface_by_name("VexoGate")->index, 7u);
}

// A reload that renames the adapter: the old one may still be up, and it
// stays out of the choice beside the new one.
TEST_F(WithFakeInterfaces, AfterARenamingReloadTheOldAdapterIsStillNeverChosen) {
  fake_->set_adapters({adapter("VexoGate", 7, {entry("198.18.0.1"), entry("2001:db8::1")}),
                       adapter("VexoGate2", 8, {entry("198.19.0.1"), entry("2001:db8::2")}),
                       adapter("eth0", 2, {entry("192.0.2.1")})});
  fake_->set_default_routes({{7, false, 0, std::nullopt}, {8, false, 1, std::nullopt}});
  set_tun_adapter_name("VexoGate");
  set_tun_adapter_name("VexoGate2");
  EXPECT_EQ(tun_adapter_name(), "VexoGate2");
  auto chosen = sort_outbound_interfaces();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "eth0");
  // Renamed back: both names stay out.
  set_tun_adapter_name("VexoGate");
  chosen = sort_outbound_interfaces();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "eth0");
}

TEST_F(WithFakeInterfaces, LookupByNameIsExactAndUnfiltered) {
  fake_->set_adapters({adapter("tun0", 5, {}), adapter("Ethernet", 2, {entry("192.0.2.1")})});
  ASSERT_TRUE(get_interface_by_name("tun0"));
  EXPECT_EQ(get_interface_by_name("tun0")->index, 5u);
  EXPECT_FALSE(get_interface_by_name("ethernet"));
  EXPECT_FALSE(get_interface_by_name("Ether"));
}

TEST_F(WithFakeInterfaces, UnreadableOrUnusableListGivesNothing) {
  fake_->set_adapters({adapter("lo", 1, {entry("127.0.0.1")})});
  EXPECT_FALSE(sort_outbound_interfaces());
  fake_->set_adapters({adapter("eth0", 2, {entry("192.0.2.1")})});
  fake_->fail_with(platform::SocketError{"netlink socket: denied", 13});
  EXPECT_FALSE(sort_outbound_interfaces());
  EXPECT_FALSE(get_interface_by_name("eth0"));
}

TEST(DefaultOutboundInterface, StoreReplacesAndReadersKeepTheirSnapshot) {
  OutboundInterfaceSlot slot;
  EXPECT_EQ(slot.load(), nullptr);
  OutboundInterface first;
  first.name = "eth0";
  slot.store(first);
  auto held = slot.load();
  slot.store(std::nullopt);  // an assembly that found nothing clears it
  EXPECT_EQ(slot.load(), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->name, "eth0");
}

}  // namespace
}  // namespace vexo::engine::net
