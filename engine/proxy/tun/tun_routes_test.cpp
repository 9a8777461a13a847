#include "engine/proxy/tun/tun_routes.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "engine/proxy/tun/tun_test_fakes.hpp"

namespace vexo::engine::proxy::tun {
namespace {

using platform::IpBytes;
using platform::RouteEntry;
using test_fakes::tun_adapter;
using test_fakes::TunFakes;

session::IpNetwork network(std::string_view text) { return *session::parse_ip_network(text); }

IpBytes v4(std::array<std::uint8_t, 4> b) { return IpBytes::v4_of(b); }
IpBytes v6_first(std::uint8_t first) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  return IpBytes::v6_of(b);
}

const IpBytes kOwnV4 = tun_adapter("t", true).addresses[0].address;
const IpBytes kOwnV6 = tun_adapter("t", true).addresses[1].address;

RouteEntry row(IpBytes destination, std::uint8_t prefix, IpBytes hop) {
  return RouteEntry{destination, prefix, hop, 7u, 0u};
}

TunRunnerSettings route_all(bool hijack) {
  TunRunnerSettings s;
  s.route_all = true;
  s.dns_hijack = hijack;
  return s;
}

TunRunnerSettings with_routes(std::vector<std::string_view> texts, bool hijack = false) {
  TunRunnerSettings s;
  for (auto t : texts) s.routes.push_back(network(t));
  s.dns_hijack = hijack;
  return s;
}

TEST(SetupTunRoutes, AddsTheRoutesOfTheSettingsOntoTheAdapter) {
  struct Case {
    std::string name;
    TunRunnerSettings settings;
    bool adapter_v6;
    std::vector<RouteEntry> rows;
    std::vector<IpBytes> dns_v4;
    std::vector<IpBytes> dns_v6;
  };
  const IpBytes dns4 = IpBytes::v4_of(kHijackDnsV4);
  const IpBytes dns6 = IpBytes::v6_of(kHijackDnsV6);
  const std::vector<RouteEntry> halves_v4{row(v4({0, 0, 0, 0}), 1, kOwnV4), row(v4({128, 0, 0, 0}), 1, kOwnV4)};
  std::vector<RouteEntry> halves_both = halves_v4;
  halves_both.push_back(row(v6_first(0), 1, kOwnV6));
  halves_both.push_back(row(v6_first(0x80), 1, kOwnV6));
  const std::vector<Case> cases{
      {"route-all on an IPv4-only adapter", route_all(false), false, halves_v4, {}, {}},
      {"route-all on a dual-stack adapter", route_all(false), true, halves_both, {}, {}},
      // The IPv6 server only where IPv6 goes into the TUN as well.
      {"route-all with hijack, IPv4 only", route_all(true), false, halves_v4, {dns4}, {}},
      {"route-all with hijack, both families", route_all(true), true, halves_both, {dns4}, {dns6}},
      {"listed routes leave DNS alone", with_routes({"10.1.2.3/8", "2001:db8::/32"}, true), true,
       {row(v4({10, 0, 0, 0}), 8, kOwnV4), row(IpBytes::v6_of({0x20, 0x01, 0x0d, 0xb8}), 32, kOwnV6)}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunFakes fakes;
    fakes.interfaces->adapters = {tun_adapter("vexo0", c.adapter_v6)};
    auto done = setup_tun_routes(c.settings, "vexo0");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(fakes.routes->rows(), c.rows);
    EXPECT_EQ(fakes.dns->servers(7, false), c.dns_v4);
    EXPECT_EQ(fakes.dns->servers(7, true), c.dns_v6);
  }
}

TEST(SetupTunRoutes, LogsTheRoutesAndTheHijack) {
  TunFakes fakes;
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  log::CaptureSink logs;
  ASSERT_TRUE(setup_tun_routes(route_all(true), "vexo0").has_value());
  EXPECT_TRUE(logs.contains("route_all is enabled, all traffic will be routed through the tun interface"));
  EXPECT_TRUE(logs.contains("adding route to destination 0.0.0.0/1 via vexo0"));
  EXPECT_TRUE(logs.contains("adding route to destination 128.0.0.0/1 via vexo0"));
  EXPECT_TRUE(logs.contains("DNS hijack is enabled, setting fake DNS servers for the tun interface"));
}

TEST(SetupTunRoutes, NothingToRouteAsksNothing) {
  TunFakes fakes;
  ASSERT_TRUE(setup_tun_routes(TunRunnerSettings{}, "vexo0").has_value());
  EXPECT_EQ(fakes.interfaces->looks, 0u);
  EXPECT_TRUE(fakes.routes->added().empty());
  EXPECT_EQ(fakes.dns->calls(), 0u);
}

TEST(SetupTunRoutes, Refusals) {
  struct Case {
    std::string name;
    TunRunnerSettings settings;
    std::vector<platform::Adapter> adapters;
    std::string error;
  };
  const std::vector<Case> cases{
      {"adapter not listed", route_all(false), {tun_adapter("other", true)}, "tun interface vexo0 not found"},
      {"IPv6 route on an IPv4-only adapter", with_routes({"2001:db8::/32"}), {tun_adapter("vexo0", false)},
       "tun interface has no ipv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunFakes fakes;
    fakes.interfaces->adapters = c.adapters;
    auto done = setup_tun_routes(c.settings, "vexo0");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_TRUE(fakes.routes->rows().empty());
  }
}

TEST(SetupTunRoutes, AFailedRouteTakesBackTheOnesThisCallAdded) {
  TunFakes fakes;
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  // Already there before the call: counts as added and stays.
  const RouteEntry existing = row(v4({172, 16, 0, 0}), 12, kOwnV4);
  fakes.routes->set_rows({existing});
  auto done = setup_tun_routes(with_routes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "2001:db8::/32"}),
                               "vexo0");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "tun interface has no ipv6 address");
  EXPECT_EQ(fakes.routes->removed(),
            (std::vector<RouteEntry>{row(v4({192, 168, 0, 0}), 16, kOwnV4), row(v4({10, 0, 0, 0}), 8, kOwnV4)}));
  EXPECT_EQ(fakes.routes->rows(), std::vector<RouteEntry>{existing});
}

TEST(SetupTunRoutes, ARefusedRouteIsLoggedAndReturned) {
  TunFakes fakes;
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.routes->fail_add_with(platform::RouteError{platform::RouteError::Kind::Other, {"Network is unreachable", ENETUNREACH}});
  log::CaptureSink logs;
  auto done = setup_tun_routes(with_routes({"10.0.0.0/8"}), "vexo0");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Network is unreachable");
  EXPECT_TRUE(logs.contains("failed to add route to destination 10.0.0.0/8 via vexo0: Network is unreachable"));
}

TEST(SetupTunRoutes, AFailedDnsSettingIsOnlyLogged) {
  TunFakes fakes;
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.dns->fail_with(platform::SocketError{"no resolver", EIO});
  log::CaptureSink logs;
  ASSERT_TRUE(setup_tun_routes(route_all(true), "vexo0").has_value());
  EXPECT_TRUE(logs.contains("failed to set dns due to:no resolver"));
}

TEST(SetupTunRoutes, AnExistingRouteIsNoFailure) {
  TunFakes fakes;
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.routes->set_rows({row(v4({0, 0, 0, 0}), 1, kOwnV4)});
  ASSERT_TRUE(setup_tun_routes(route_all(false), "vexo0").has_value());
  EXPECT_EQ(fakes.routes->rows().size(), 2u);
}

}  // namespace
}  // namespace vexo::engine::proxy::tun
