#include "engine/proxy/tun/tun_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "engine/proxy/tun/tun_test_fakes.hpp"
#include "platform/route_table.hpp"
#include "platform/testing/test_netns.hpp"
#include "platform/tun_device.hpp"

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
const IpBytes kLinkLocal = IpBytes::v6_of({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The TUN adapter as the system lists it once up: the kernel gives it an
// IPv6 link-local address of its own, before any configured one.
platform::Adapter with_link_local(bool configured_v6) {
  platform::Adapter a = tun_adapter("vexo0", false);
  a.addresses.push_back({kLinkLocal});
  if (configured_v6) a.addresses.push_back({kOwnV6});
  return a;
}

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
    platform::Adapter adapter;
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
      {"route-all on an IPv4-only adapter", route_all(false), tun_adapter("vexo0", false), halves_v4, {}, {}},
      {"route-all on a dual-stack adapter", route_all(false), tun_adapter("vexo0", true), halves_both, {}, {}},
      // A link-local address is no IPv6 of the TUN: nothing could leave
      // through it, so IPv6 stays off the TUN.
      {"route-all, IPv4 and link-local", route_all(true), with_link_local(false), halves_v4, {dns4}, {}},
      {"route-all, link-local listed first", route_all(false), with_link_local(true), halves_both, {}, {}},
      // The IPv6 server only where IPv6 goes into the TUN as well.
      {"route-all with hijack, IPv4 only", route_all(true), tun_adapter("vexo0", false), halves_v4, {dns4}, {}},
      {"route-all with hijack, both families",
       route_all(true),
       tun_adapter("vexo0", true),
       halves_both,
       {dns4},
       {dns6}},
      {"listed routes leave DNS alone",
       with_routes({"10.1.2.3/8", "2001:db8::/32"}, true),
       tun_adapter("vexo0", true),
       {row(v4({10, 0, 0, 0}), 8, kOwnV4), row(IpBytes::v6_of({0x20, 0x01, 0x0d, 0xb8}), 32, kOwnV6)},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunFakes fakes;
    fakes.interfaces->adapters = {c.adapter};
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
      {"IPv6 route on an IPv4-only adapter",
       with_routes({"2001:db8::/32"}),
       {tun_adapter("vexo0", false)},
       "tun interface has no ipv6 address"},
      {"IPv6 route on an adapter with only link-local",
       with_routes({"2001:db8::/32"}),
       {with_link_local(false)},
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
  fakes.routes->fail_add_with(
      platform::RouteError{platform::RouteError::Kind::Other, {"Network is unreachable", ENETUNREACH}});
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


// Real TUNs in a namespace of the test's own (root only).
class SetupTunRoutesOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto made = platform::testing::NetNamespace::create("rts");
    ASSERT_TRUE(made) << made.error();
    ns_.emplace(std::move(*made));
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok()) << inside_->error();
  }
  void TearDown() override {
    adapters_.clear();
    inside_.reset();
    ns_.reset();
  }

  // A new TUN with an IPv4 address only; its index.
  std::uint32_t open(const std::string& name, std::array<std::uint8_t, 4> address) {
    platform::TunAdapterSettings settings{name, 1400, platform::IpPrefix{v4(address), 24}, std::nullopt, {}};
    auto adapter = platform::make_platform_tun_devices()->open(settings, true);
    if (!adapter) {
      ADD_FAILURE() << adapter.error().text;
      return 0;
    }
    adapters_.push_back(std::move(*adapter));
    return adapters_.back()->index();
  }

  // The /1 routes of interface `index`: family and first byte.
  static std::vector<std::pair<bool, int>> halves_on(std::uint32_t index) {
    std::vector<std::pair<bool, int>> out;
    auto rows = platform::route_table()->list();
    if (!rows) return out;
    for (const auto& r : *rows) {
      if (r.ifindex == index && r.prefix == 1) out.emplace_back(r.destination.v6, r.destination.bytes[0]);
    }
    return out;
  }

  std::optional<platform::testing::NetNamespace> ns_;
  std::optional<platform::testing::EnterNamespace> inside_;
  std::vector<std::unique_ptr<platform::TunAdapter>> adapters_;
};

// An adapter made with an IPv4 address only gets the IPv4 halves, although
// the kernel has given it an IPv6 link-local address by then.
TEST_F(SetupTunRoutesOnTun, AnIpv4OnlyTunGetsTheIpv4HalvesOnly) {
  using namespace std::chrono_literals;
  const std::uint32_t index = open("vz0", {10, 66, 0, 1});
  auto link_local_listed = [&] {
    auto listed = platform::network_interfaces()->list_adapters();
    if (!listed) return false;
    for (const auto& a : *listed) {
      if (a.name != "vz0") continue;
      for (const auto& entry : a.addresses) {
        if (entry.address.v6 && entry.address.bytes[0] == 0xfe && (entry.address.bytes[1] & 0xc0) == 0x80) return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 300 && !link_local_listed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(link_local_listed()) << "the kernel gave the TUN no link-local address";

  ASSERT_TRUE(setup_tun_routes(route_all(false), "vz0").has_value());
  EXPECT_EQ(halves_on(index), (std::vector<std::pair<bool, int>>{{false, 0}, {false, 128}}));
}

// The kernel refuses a second IPv4 route of the same prefix and metric on
// another interface as "exists": that is a refusal, not a route of ours,
// and the half this call did add is taken back.
TEST_F(SetupTunRoutesOnTun, AHalfRouteThroughAnotherAdapterIsARefusal) {
  const std::uint32_t other = open("vz1", {10, 67, 0, 1});
  const std::uint32_t index = open("vz0", {10, 66, 0, 1});
  auto taken = platform::testing::run_command({"ip", "route", "add", "128.0.0.0/1", "dev", "vz1", "metric", "0"});
  ASSERT_TRUE(taken) << taken.error();
  log::CaptureSink logs;
  auto done = setup_tun_routes(route_all(false), "vz0");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(logs.contains("failed to add route to destination 128.0.0.0/1 via vz0: " + done.error().message()));
  EXPECT_TRUE(halves_on(index).empty());
  EXPECT_EQ(halves_on(other), (std::vector<std::pair<bool, int>>{{false, 128}}));
}
}  // namespace
}  // namespace vexo::engine::proxy::tun
