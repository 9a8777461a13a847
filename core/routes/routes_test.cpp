/*
 * Tests the route helpers and the half-route cleanup in two ways. The FakeRoutes tests install an
 * in-memory route table and adapter list as the process's services, which allows vanished
 * interfaces and failing lookups to be staged; the last two tests set up real tun devices and
 * routes in a network namespace and run the same functions there. The cleanup is judged both by
 * the routes that remain and by the log lines it leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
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
    // The services are shared by the whole process, so each test installs its own and TearDown
    // takes them out again; the namespace tests further down need the real ones.
    platform::set_route_table(table);
    platform::set_network_interfaces(interfaces);
    // Index 2 is an ordinary adapter and 7 a routing one; any other index, such as 9 or 99, stands
    // for an interface that has vanished.
    interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"VexoWGRouting", std::nullopt, 7, {}}});
    // Several outcomes of the cleanup are logged only at debug level and have to reach the sink.
    log::set_max_level(log::Level::Trace);
  }
  void TearDown() override {
    platform::set_route_table(nullptr);
    platform::set_network_interfaces(nullptr);
  }
  // The test keeps its own reference, so it can change rows or stage failures after the service is
  // installed.
  std::shared_ptr<platform::FakeRouteTable> table = std::make_shared<platform::FakeRouteTable>();
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
};

TEST_F(FakeRoutes, VanishedInterfacesLoseTheirHalfRoutesUnidentifiedOnesStay) {
  RouteEntry gone = row("0.0.0.0", 1, 9);
  RouteEntry unidentified = row("128.0.0.0", 1, std::nullopt);
  table->set_rows({row("64.0.0.0", 1, 9), gone, unidentified, row("0.0.0.0", 2, 9)});
  log::CaptureSink logs;
  cleanup_orphan_half_routes();

  // The remaining rows compare equal without a LUID because list fills it in only on the rows it
  // returns.
  EXPECT_EQ(table->rows(), (std::vector<RouteEntry>{row("64.0.0.0", 1, 9), unidentified, row("0.0.0.0", 2, 9)}));
  auto removed = events_with(logs, "half-route cleanup: removed stale orphan");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(field_value(removed[0], "owner"), "Gone");
  // A vanished interface has no name left to log, so the field is empty.
  EXPECT_EQ(field_value(removed[0], "alias"), "");
  EXPECT_EQ(field_value(removed[0], "ifindex"), "9");
  auto left = events_with(logs, "half-route cleanup: interface not identified; left alone");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(field_value(left[0], "error"), "route carries no interface LUID");
  // This line is for runs that removed nothing.
  EXPECT_FALSE(logs.contains("half-route cleanup: no orphans found"));
}

TEST_F(FakeRoutes, NothingToDoAndFailuresAreOnlyLogged) {
  table->set_rows({row("0.0.0.0", 0, 2, "10.0.0.1")});
  {
    // The sink lives in a block of its own, so the exact count of one event is not disturbed by
    // the failing run below.
    log::CaptureSink logs;
    cleanup_orphan_half_routes();
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0].message, "half-route cleanup: no orphans found");
  }
  // From here the table opens but cannot be listed; the cleanup must return normally with just a
  // log line.
  table->fail_list_with(RouteError{RouteError::Kind::Other, {"boom", 5}});
  log::CaptureSink logs;
  cleanup_orphan_half_routes();
  EXPECT_TRUE(logs.contains("half-route cleanup: list failed; skipping"));
}

TEST_F(FakeRoutes, DefaultRouteAliasAndRoutingAdapterRoutes) {
  // The table is still empty, which gives the same error as a table without a usable default.
  EXPECT_EQ(default_route_alias().error(), "no IPv4 default route with NextHop found");
  // An on-link default and an IPv6 one do not count; the first with a next hop does.
  table->set_rows({row("0.0.0.0", 0, 7), row("::", 0, 7, "fe80::1"), row("0.0.0.0", 0, 2, "10.0.0.1")});
  EXPECT_EQ(default_route_alias(), "eth0");

  auto listed = RouteTable::open()->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(2).luid, 2u);  // the interface index stands in for the LUID
  // Row 0 is the on-link default on index 7: useless as a default route, but still a route on the
  // routing adapter.
  EXPECT_TRUE(route_on_routing_adapter(listed->at(0)));
  EXPECT_FALSE(route_on_routing_adapter(listed->at(2)));
  // Built by hand and not passed through RouteTable::list, so nothing filled in its LUID, although
  // index 7 is the routing adapter.
  EXPECT_FALSE(route_on_routing_adapter(row("0.0.0.0", 1, 7)));  // no LUID
  EXPECT_EQ(alias_of_luid(7).value(), "VexoWGRouting");
  EXPECT_EQ(alias_of_luid(99).value(), std::nullopt);
  interfaces->fail_with(platform::SocketError{"netlink", 13});
  // Index 7 was found a moment ago; once the listing fails, the answer is the system's code and
  // not "no such interface".
  EXPECT_EQ(alias_of_luid(7).error().status, 13u);
}

// A default route with a real next hop, the kind default_route_alias accepts.
RouteEntry default_via(const char* gateway, std::uint32_t ifindex, std::uint32_t metric) {
  return RouteEntry{ip_bytes("0.0.0.0"), 0, ip_bytes(gateway), ifindex, metric, std::nullopt};
}

// The metric cases come in both row orders, so neither "the first" nor "the last" would pass them
// all. In the on-link case the skipped row has metric 0 against 50 and would win if it counted. In
// the case of the vanished interface, index 9 wins with metric 1 and the call fails, although
// wlan0 with metric 5 would have had a name.
TEST_F(FakeRoutes, DefaultRouteAliasTakesTheSmallestMetricAndTheEarlierRowOnTies) {
  interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"wlan0", std::nullopt, 3, {}}});
  struct Case {
    const char* name;
    std::vector<RouteEntry> rows;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"metrics 25 and 5", {default_via("10.0.0.1", 2, 25), default_via("10.0.1.1", 3, 5)}, "wlan0"},
      {"metrics 5 and 25", {default_via("10.0.0.1", 2, 5), default_via("10.0.1.1", 3, 25)}, "eth0"},
      {"equal metrics: the first", {default_via("10.0.1.1", 3, 10), default_via("10.0.0.1", 2, 10)}, "wlan0"},
      {"an on-link default never counts", {row("0.0.0.0", 0, 2), default_via("10.0.1.1", 3, 50)}, "wlan0"},
      {"on-link only",
       {row("0.0.0.0", 0, 2), row("::", 0, 3, "fe80::1")},
       std::unexpected("no IPv4 default route with NextHop found")},
      {"a half route is no default",
       {RouteEntry{ip_bytes("0.0.0.0"), 1, ip_bytes("10.0.0.1"), 2, 0, std::nullopt}},
       std::unexpected("no IPv4 default route with NextHop found")},
      {"the best one's interface is gone",
       {default_via("10.0.0.1", 9, 1), default_via("10.0.1.1", 3, 5)},
       std::unexpected("no interface with LUID 9")},
  };
  for (const auto& c : cases) {
    table->set_rows(c.rows);
    EXPECT_EQ(default_route_alias(), c.expected) << c.name;
  }
}

TEST_F(FakeRoutes, AliasAndIndexOfALuid) {
  EXPECT_EQ(alias_from_luid(7), "VexoWGRouting");
  EXPECT_EQ(index_from_luid(7), 7u);
  EXPECT_EQ(alias_from_luid_if_present(7).value(), "VexoWGRouting");
  // 99 is a possible index that no adapter has, while 0 and 2^40 can be no index at all. Both
  // kinds must look the same to the caller.
  for (std::uint64_t missing : {std::uint64_t{99}, std::uint64_t{0}, std::uint64_t{1} << 40}) {
    EXPECT_EQ(alias_from_luid_if_present(missing).value(), std::nullopt) << missing;
    EXPECT_EQ(alias_from_luid(missing).error().status, kInterfaceNotFound) << missing;
    EXPECT_EQ(index_from_luid(missing).error().status, kInterfaceNotFound) << missing;
  }
  interfaces->fail_with(platform::SocketError{"netlink", 13});
  // The failure has to come through each of the three functions with its own code, never turned
  // into kInterfaceNotFound.
  EXPECT_EQ(alias_from_luid_if_present(7).error().status, 13u);
  EXPECT_EQ(alias_from_luid(7).error().status, 13u);
  EXPECT_EQ(index_from_luid(7).error().status, 13u);
}

// A row as RouteTable::list gives it: the interface index as its LUID.
RouteEntry listed_row(const char* dest, std::uint8_t prefix, std::optional<std::uint32_t> ifindex,
                      const char* gateway = "0.0.0.0") {
  RouteEntry r = row(dest, prefix, ifindex, gateway);
  // list_half_routes is called directly below, without RouteTable::list before it, so the LUID is
  // set here.
  r.luid = ifindex;
  return r;
}

TEST_F(FakeRoutes, HalfRouteListing) {
  // A routing alias may carry a number, as on index 8; the word after it on index 10 makes that
  // one a foreign adapter.
  interfaces->set_adapters({{"eth0", std::nullopt, 2, {}},
                            {"VexoWGRouting 2", std::nullopt, 8, {}},
                            {"VexoWGRouting x", std::nullopt, 10, {}}});
  struct Expected {
    // Position in the rows of the case, later compared by address with the pointer in the result.
    std::size_t row;
    HalfRouteOwner owner;
    std::optional<std::string> alias;
    std::string error;
  };
  struct Case {
    const char* name;
    std::vector<RouteEntry> rows;
    std::vector<Expected> expected;
  } cases[] = {
      {"ours and a removed adapter's",
       {listed_row("0.0.0.0", 0, 2, "10.0.0.1"), listed_row("0.0.0.0", 1, 8), listed_row("128.0.0.0", 1, 99),
        listed_row("10.0.0.0", 8, 2)},
       {{1, HalfRouteOwner::Ours, "VexoWGRouting 2", ""}, {2, HalfRouteOwner::Gone, std::nullopt, ""}}},
      {"another adapter's, and a routing-like alias with a word",
       {listed_row("128.0.0.0", 1, 2), listed_row("0.0.0.0", 1, 10)},
       {{0, HalfRouteOwner::Foreign, "eth0", ""}, {1, HalfRouteOwner::Foreign, "VexoWGRouting x", ""}}},
      {"no interface",
       {listed_row("0.0.0.0", 1, std::nullopt)},
       {{0, HalfRouteOwner::Unknown, std::nullopt, "route carries no interface LUID"}}},
      {"IPv6 halves and a quarter",
       {listed_row("::", 1, 8, "::"), listed_row("8000::", 1, 8, "::"), listed_row("128.0.0.0", 2, 8)},
       {}},
  };
  // By reference: the results point into c.rows, and the check below compares those very
  // addresses.
  for (const auto& c : cases) {
    auto listed = list_half_routes(c.rows);
    ASSERT_EQ(listed.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& want = c.expected[i];
      EXPECT_EQ(listed[i].route, &c.rows[want.row]) << c.name << " " << i;
      EXPECT_EQ(listed[i].owner, want.owner) << c.name << " " << i;
      EXPECT_EQ(listed[i].alias, want.alias) << c.name << " " << i;
      EXPECT_EQ(listed[i].error, want.error) << c.name << " " << i;
    }
  }
  // A failing lookup marks the row and the listing goes on.
  interfaces->fail_with(platform::SocketError{"netlink", 13});
  // Index 8 is a routing adapter, so both rows would be Ours if the lookup worked. Two results
  // show that the first failure did not end the listing.
  std::vector<RouteEntry> rows{listed_row("0.0.0.0", 1, 8), listed_row("128.0.0.0", 1, 8)};
  auto listed = list_half_routes(rows);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& entry : listed) {
    EXPECT_EQ(entry.owner, HalfRouteOwner::Unknown);
    EXPECT_EQ(entry.error, "netlink");
  }
}

// The real table of a namespace of the test's own: two default routes with
// next hops, and the one with the smaller metric names the adapter.
TEST(DefaultRouteAlias, RealTableTakesTheSmallerMetric) {
  // Creating a namespace needs rights that not every machine grants; the test is skipped there
  // instead of failing.
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("defalias");
  ASSERT_TRUE(ns) << ns.error();
  // The route via fast0 comes second but has metric 5 against 25. The last default has the
  // smallest metric, 1, but no next hop, so it must be passed over. The onlink flag makes the
  // kernel accept the next hops without checking that they can be reached.
  std::vector<std::vector<std::string>> steps{
      {"tuntap", "add", "dev", "slow0", "mode", "tun"},
      {"tuntap", "add", "dev", "fast0", "mode", "tun"},
      {"addr", "add", "10.79.0.1/24", "dev", "slow0"},
      {"addr", "add", "10.79.1.1/24", "dev", "fast0"},
      {"link", "set", "slow0", "up"},
      {"link", "set", "fast0", "up"},
      {"route", "add", "default", "via", "10.79.0.2", "dev", "slow0", "metric", "25", "onlink"},
      {"route", "add", "default", "via", "10.79.1.2", "dev", "fast0", "metric", "5", "onlink"},
      {"route", "add", "default", "dev", "slow0", "metric", "1"},
  };
  for (auto& step : steps) ASSERT_TRUE(ns->ip(step)) << step[0] << " " << step[1];
  // The table is read from inside the namespace, so this guard has to stay alive until the last
  // lookup.
  platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(default_route_alias(), "fast0");
}

// Real routes in a namespace of the test's own: both halves on a routing
// adapter, and half-like routes on another adapter.
TEST(HalfRouteCleanup, RemovesExactlyTheRoutingAdaptersHalves) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("halves");
  ASSERT_TRUE(ns) << ns.error();
  // other0 gets one true half route, which can stand beside the routing adapter's because its
  // metric differs, and two near misses: a /2 and an IPv6 /1. All three must survive.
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
  // Taken before the cleanup and used as the base of the expectation, so routes the kernel adds by
  // itself need not be listed here.
  auto before = RouteTable::open()->list();
  ASSERT_TRUE(before);
  log::CaptureSink logs;
  cleanup_orphan_half_routes();
  auto after = RouteTable::open()->list();
  ASSERT_TRUE(after);

  std::vector<RouteEntry> expected = *before;
  // The filter asks for the interface by LUID, which the rows have because they came from
  // RouteTable::list.
  std::erase_if(expected, [](const RouteEntry& r) { return route_on_routing_adapter(r) && r.prefix == 1; });
  // Guards the comparison below: if the filter matched nothing, an idle cleanup would pass it.
  ASSERT_EQ(before->size() - expected.size(), 2u);
  EXPECT_EQ(*after, expected);
  auto removed = events_with(logs, "half-route cleanup: removed stale orphan");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(field_value(removed[0], "owner"), "Ours");
  EXPECT_EQ(field_value(removed[0], "alias"), "VexoWGRouting");
  auto left = events_with(logs, "half-route cleanup: left another adapter's half-route alone");
  // Only the /1 on other0 is reported; the /2 and the IPv6 route are no half routes and get no
  // verdict.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(field_value(left[0], "alias"), "other0");
  EXPECT_EQ(field_value(left[0], "destination"), "0.0.0.0");
}

}  // namespace
}  // namespace vexo::core::routes
