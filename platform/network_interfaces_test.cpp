#include "platform/network_interfaces.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/linux/network_interfaces_linux.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::platform {
namespace {

using testing::EnterNamespace;
using testing::NetNamespace;

IpBytes ip(const char* text) { return testing::ip_bytes(text); }

const Adapter* find(const std::vector<Adapter>& adapters, std::string_view name) {
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == name; });
  return it == adapters.end() ? nullptr : &*it;
}

// The real rtnetlink reader in a namespace the test builds: a veth pair
// with IPv4 and IPv6 addresses and default routes through one end.
TEST(LinuxNetworkInterfaces, ReadsAdaptersAndDefaultRoutesOfTheNamespace) {
  if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto ns = NetNamespace::create("nif");
  ASSERT_TRUE(ns) << ns.error();
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"link", "add", "eth7", "address", "02:00:00:00:07:01", "type", "veth", "peer", "name", "eth8"},
           {"addr", "add", "10.77.0.2/24", "broadcast", "10.77.0.255", "dev", "eth7"},
           {"-6", "addr", "add", "2001:db8:77::2/64", "dev", "eth7", "nodad"},
           {"link", "set", "eth7", "up"},
           {"link", "set", "eth8", "up"},
           {"route", "add", "default", "via", "10.77.0.1", "dev", "eth7", "metric", "50"},
           {"-6", "route", "add", "default", "via", "2001:db8:77::1", "dev", "eth7", "metric", "60"},
       }) {
    ASSERT_TRUE(ns->ip(step)) << ns->ip(step).error();
  }
  EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  LinuxNetworkInterfaces service;

  auto adapters = service.list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().text;
  const Adapter* lo = find(*adapters, "lo");
  const Adapter* eth7 = find(*adapters, "eth7");
  ASSERT_NE(lo, nullptr);
  ASSERT_NE(eth7, nullptr);
  EXPECT_EQ(lo->mac, std::nullopt);  // all-zero hardware address
  EXPECT_EQ(eth7->mac, "02:00:00:00:07:01");
  EXPECT_EQ(eth7->index, ::if_nametoindex("eth7"));
  EXPECT_TRUE(std::is_sorted(adapters->begin(), adapters->end(),
                             [](const Adapter& a, const Adapter& b) { return a.index < b.index; }));

  auto v4 = std::find_if(eth7->addresses.begin(), eth7->addresses.end(),
                         [](const AdapterAddress& a) { return !a.address.v6; });
  ASSERT_NE(v4, eth7->addresses.end());
  EXPECT_EQ(v4->address, ip("10.77.0.2"));
  EXPECT_EQ(v4->netmask, ip("255.255.255.0"));
  EXPECT_EQ(v4->broadcast, ip("10.77.0.255"));
  auto v6 = std::find_if(eth7->addresses.begin(), eth7->addresses.end(),
                         [&](const AdapterAddress& a) { return a.address == ip("2001:db8:77::2"); });
  ASSERT_NE(v6, eth7->addresses.end());
  EXPECT_EQ(v6->netmask, ip("ffff:ffff:ffff:ffff::"));
  EXPECT_EQ(v6->broadcast, std::nullopt);

  auto routes = service.default_routes();
  ASSERT_TRUE(routes) << routes.error().text;
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0], (DefaultRoute{eth7->index, false, 50, ip("10.77.0.1")}));
  EXPECT_EQ((*routes)[1], (DefaultRoute{eth7->index, true, 60, ip("2001:db8:77::1")}));
}

TEST(LinuxNetworkInterfaces, NamespaceWithoutDefaultRouteHasNone) {
  if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto ns = NetNamespace::create("nif0");
  ASSERT_TRUE(ns) << ns.error();
  EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  LinuxNetworkInterfaces service;
  auto routes = service.default_routes();
  ASSERT_TRUE(routes) << routes.error().text;
  EXPECT_TRUE(routes->empty());
  auto adapters = service.list_adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u);
  EXPECT_EQ(adapters->front().name, "lo");
}

TEST(NetworkInterfacesService, FakeReplacesAndRestores) {
  auto fake = std::make_shared<FakeNetworkInterfaces>();
  fake->set_adapters({Adapter{"Wi-Fi", "aa:bb", 3, {}}});
  set_network_interfaces(fake);
  EXPECT_EQ(network_interfaces()->list_adapters()->front().name, "Wi-Fi");
  fake->fail_with(SocketError{"down", 5});
  EXPECT_FALSE(network_interfaces()->default_routes());
  set_network_interfaces(nullptr);
  EXPECT_NE(network_interfaces(), fake);
}

}  // namespace
}  // namespace vexo::platform
