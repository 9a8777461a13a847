#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/log/log.hpp"
#include "core/log/log_test_support.hpp"
#include "core/routes/half_routes.hpp"
#include "core/routes/route_table.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_route_table.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::routes {
namespace {

using log::testing::events_with;
using log::testing::field_value;
using platform::testing::ip_bytes;

RouteEntry row(const char* dest, std::uint8_t prefix, std::optional<std::uint32_t> ifindex,
               const char* gateway = "0.0.0.0") {
  return RouteEntry{ip_bytes(dest), prefix, ip_bytes(gateway), ifindex, 0, std::nullopt};
}

class FakeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_route_table(table);
    platform::set_network_interfaces(interfaces);
    interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"VexoWGRouting", std::nullopt, 7, {}}});
    log::set_max_level(log::Level::Trace);
  }
  void TearDown() override {
    platform::set_route_table(nullptr);
    platform::set_network_interfaces(nullptr);
  }
  std::shared_ptr<platform::FakeRouteTable> table = std::make_shared<platform::FakeRouteTable>();
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
};

TEST_F(FakeRoutes, VanishedInterfacesLoseTheirHalfRoutesUnidentifiedOnesStay) {
  RouteEntry gone = row("0.0.0.0", 1, 9);
  RouteEntry unidentified = row("128.0.0.0", 1, std::nullopt);
  table->set_rows({row("64.0.0.0", 1, 9), gone, unidentified, row("0.0.0.0", 2, 9)});
  log::CaptureSink logs;
  cleanup_orphan_half_routes();

  EXPECT_EQ(table->rows(), (std::vector<RouteEntry>{row("64.0.0.0", 1, 9), unidentified, row("0.0.0.0", 2, 9)}));
  auto removed = events_with(logs, "half-route cleanup: removed stale orphan");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(field_value(removed[0], "owner"), "Gone");
  EXPECT_EQ(field_value(removed[0], "alias"), "");
  EXPECT_EQ(field_value(removed[0], "ifindex"), "9");
  auto left = events_with(logs, "half-route cleanup: interface not identified; left alone");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(field_value(left[0], "error"), "route carries no interface LUID");
  EXPECT_FALSE(logs.contains("half-route cleanup: no orphans found"));
}

TEST_F(FakeRoutes, NothingToDoAndFailuresAreOnlyLogged) {
  table->set_rows({row("0.0.0.0", 0, 2, "10.0.0.1")});
  {
    log::CaptureSink logs;
    cleanup_orphan_half_routes();
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message, "half-route cleanup: no orphans found");
  }
  table->fail_list_with(RouteError{RouteError::Kind::Other, {"boom", 5}});
  log::CaptureSink logs;
  cleanup_orphan_half_routes();
  EXPECT_TRUE(logs.contains("half-route cleanup: list failed; skipping"));
}

TEST_F(FakeRoutes, DefaultRouteAliasAndRoutingAdapterRoutes) {
  EXPECT_EQ(default_route_alias().error(), "no IPv4 default route with NextHop found");
  // An on-link default and an IPv6 one do not count; the first with a next hop does.
  table->set_rows({row("0.0.0.0", 0, 7), row("::", 0, 7, "fe80::1"), row("0.0.0.0", 0, 2, "10.0.0.1")});
  EXPECT_EQ(default_route_alias(), "eth0");

  auto listed = RouteTable::open()->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(2).luid, 2u);  // the interface index stands in for the LUID
  EXPECT_TRUE(route_on_routing_adapter(listed->at(0)));
  EXPECT_FALSE(route_on_routing_adapter(listed->at(2)));
  EXPECT_FALSE(route_on_routing_adapter(row("0.0.0.0", 1, 7)));  // no LUID
  EXPECT_EQ(alias_of_luid(7).value(), "VexoWGRouting");
  EXPECT_EQ(alias_of_luid(99).value(), std::nullopt);
  interfaces->fail_with(platform::SocketError{"netlink", 13});
  EXPECT_EQ(alias_of_luid(7).error().status, 13u);
}

// Real routes in a namespace of the test's own: both halves on a routing
// adapter, and half-like routes on another adapter.
TEST(HalfRouteCleanup, RemovesExactlyTheRoutingAdaptersHalves) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("halves");
  ASSERT_TRUE(ns) << ns.error();
  std::vector<std::vector<std::string>> steps{
      {"tuntap", "add", "dev", "VexoWGRouting", "mode", "tun"},
      {"tuntap", "add", "dev", "other0", "mode", "tun"},
      {"link", "set", "VexoWGRouting", "up"},
      {"link", "set", "other0", "up"},
      {"route", "add", "0.0.0.0/1", "dev", "VexoWGRouting"},
      {"route", "add", "128.0.0.0/1", "dev", "VexoWGRouting"},
      {"route", "add", "0.0.0.0/1", "dev", "other0", "metric", "5"},
      {"route", "add", "0.0.0.0/2", "dev", "other0"},
      {"-6", "route", "add", "::/1", "dev", "other0"},
  };
  for (auto& step : steps) ASSERT_TRUE(ns->ip(step)) << step[0];

  platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  auto before = RouteTable::open()->list();
  ASSERT_TRUE(before);
  log::CaptureSink logs;
  cleanup_orphan_half_routes();
  auto after = RouteTable::open()->list();
  ASSERT_TRUE(after);

  std::vector<RouteEntry> expected = *before;
  std::erase_if(expected, [](const RouteEntry& r) { return route_on_routing_adapter(r) && r.prefix == 1; });
  ASSERT_EQ(before->size() - expected.size(), 2u);
  EXPECT_EQ(*after, expected);
  auto removed = events_with(logs, "half-route cleanup: removed stale orphan");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(field_value(removed[0], "owner"), "Ours");
  EXPECT_EQ(field_value(removed[0], "alias"), "VexoWGRouting");
  auto left = events_with(logs, "half-route cleanup: left another adapter's half-route alone");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(field_value(left[0], "alias"), "other0");
  EXPECT_EQ(field_value(left[0], "destination"), "0.0.0.0");
}

}  // namespace
}  // namespace vexo::core::routes
