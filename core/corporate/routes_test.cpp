/*
 * Checks how a profile, the gateway's pushed configuration and the computer's local networks
 * become a route set and the Connected information, and how network adapters become those local
 * networks. Expected lists are compared in order, so the tests fix the order of entries as well as
 * their content. The route tests pass plain values and share no state; they start from a profile
 * with its optional behaviour off and turn on what they examine. The last test is different: it
 * replaces the process-wide adapter service and override, and must put both back.
 */
#include "core/corporate/routes.hpp"

#include <gtest/gtest.h>


#include "core/corporate/local_nets.hpp"
#include "base/log/log.hpp"
#include "platform/fake/fake_network_interfaces.hpp"

namespace vexo::core::corporate {
namespace {

using engine::session::IpAddr;
using engine::session::IpNetwork;

// The parse result is dereferenced without a check, so the literal given here must read as a
// network.
IpNetwork net(std::string_view text) { return *engine::session::parse_ip_network(text); }
// make_address throws on text that is no address, which fails the test that passed it.
IpAddr route_ip(std::string_view text) { return boost::asio::ip::make_address(text); }

std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) out.push_back(n.to_string());
  return out;
}

// The baseline for the route tests: local networks stay in the tunnel and the gateway's domain is
// not claimed, so neither adds an entry unless a test sets its flag.
bridge::CorpProfile profile_with(std::vector<std::string> user_nets = {}) {
  bridge::CorpProfile p;
  p.id = "c1";
  p.server_url = "https://vpn.example.com";
  p.user_nets = std::move(user_nets);
  p.allow_local_lan = false;
  p.claim_gateway_domain = false;
  return p;
}

// Shows which source fills the include list. Whether the gateway sent a list decides, not whether
// the list has entries: in the third row an empty but sent list still rules out both the private
// defaults and all-traffic mode, although the profile asks for Everything.
TEST(CorporateRoutes, IncludeListTable) {
  struct Case {
    const char* name;
    std::vector<IpNetwork> split_include;
    bool split_include_sent;
    bridge::CorpAllTraffic all;
    std::vector<std::string> user_nets;
    std::vector<std::string> include;
    bool all_traffic;
  };
  const std::vector<Case> cases = {
      {"defaults plus the user's",
       {},
       false,
       bridge::CorpAllTraffic::PrivateAndCompanyDomain,
       {"100.64.1.7/16", "10.0.0.0/8"},
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/16"},
       false},
      {"everything", {}, false, bridge::CorpAllTraffic::Everything, {}, {}, true},
      {"a pushed list with nothing usable",
       {},
       true,
       bridge::CorpAllTraffic::Everything,
       {"198.51.100.9"},
       {"198.51.100.9/32"},
       false},
      {"the gateway's list, host bits cleared, duplicates once",
       {net("10.1.2.3/24"), net("10.1.2.0/24")},
       true,
       bridge::CorpAllTraffic::Everything,
       {"not a network"},
       {"10.1.2.0/24"},
       false},
  };
  for (const auto& c : cases) {
    ZaviraConfig info;
    info.split_include = c.split_include;
    info.split_include_sent = c.split_include_sent;
    auto p = profile_with(c.user_nets);
    p.all_traffic = c.all;
    const auto set = build_route_set(p, info, {}, {});
    EXPECT_EQ(texts(set.include), c.include) << c.name;
    EXPECT_EQ(set.all_traffic, c.all_traffic) << c.name;
  }
}

TEST(CorporateRoutes, DefaultNetworksBringTheirReverseZones) {
  const auto set = build_route_set(profile_with(), ZaviraConfig{}, {}, {});
  std::vector<std::string> want = {"10.in-addr.arpa"};
  for (int v = 16; v <= 31; ++v) want.push_back(std::to_string(v) + ".172.in-addr.arpa");
  want.push_back("168.192.in-addr.arpa");
  EXPECT_EQ(set.domains, want);
}

// A prefix that ends inside an octet is either widened or split. The /25 is served by the zone of
// its whole /24, and the /15 becomes two /16 zones, 4.10 and 5.10. A /7 is shorter than one octet
// and yields no zone.
TEST(CorporateRoutes, ReverseZonesTable) {
  struct Case {
    records::Ipv4Network network;
    std::vector<std::string> zones;
  };
  const std::vector<Case> cases = {
      {{{10, 1, 2, 128}, 25}, {"2.1.10.in-addr.arpa"}},
      {{{10, 0, 0, 0}, 7}, {}},
      {{{192, 168, 0, 0}, 16}, {"168.192.in-addr.arpa"}},
      {{{10, 20, 30, 40}, 32}, {"40.30.20.10.in-addr.arpa"}},
      {{{10, 4, 0, 0}, 15}, {"4.10.in-addr.arpa", "5.10.in-addr.arpa"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reverse_zones(c.network), c.zones) << static_cast<int>(c.network.prefix);
}

TEST(CorporateRoutes, ExcludesDomainsAndNameServers) {
  ZaviraConfig info;
  info.split_include = {net("10.8.0.0/16")};
  info.split_include_sent = true;
  info.split_exclude = {net("10.8.9.0/24"), net("10.8.9.0/24")};
  info.default_domain = "Corp.Example.";
  info.split_dns = {"corp.example", "intra.example"};
  info.dns = {route_ip("10.8.0.53"), route_ip("fd00::53")};
  const std::vector<records::Ipv4Network> local = {{{192, 168, 1, 0}, 24}};
  const std::vector<IpAddr> gateways = {route_ip("203.0.113.5"), route_ip("2001:db8::5")};

  auto p = profile_with();
  p.user_domains = {" .Wiki.Example ", "intra.example"};
  auto set = build_route_set(p, info, local, gateways);
  EXPECT_EQ(texts(set.exclude), (std::vector<std::string>{"10.8.9.0/24", "203.0.113.5/32", "2001:db8::5/128"}));
  EXPECT_EQ(set.domains,
            (std::vector<std::string>{"corp.example", "intra.example", "wiki.example", "8.10.in-addr.arpa"}));
  EXPECT_EQ(set.name_servers, info.dns);

  // The local network stays out only when the profile allows it.
  p.allow_local_lan = true;
  set = build_route_set(p, info, local, gateways);
  EXPECT_EQ(texts(set.exclude),
            (std::vector<std::string>{"10.8.9.0/24", "192.168.1.0/24", "203.0.113.5/32", "2001:db8::5/128"}));
}

// The claimed domain is an extra one, so it stays empty when the gateway already pushed the same
// domain.
TEST(CorporateRoutes, ClaimedGatewayDomainTable) {
  struct Case {
    const char* server_url;
    bool claim;
    std::optional<std::string> pushed_domain;
    std::optional<std::string> extra;
  };
  // The second row has no scheme and carries a port, yet still reads. Its result is example.co.uk
  // because co.uk is a public suffix; for the same reason the bare co.uk host in the last row
  // gives nothing.
  const std::vector<Case> cases = {
      {"https://vpn.example.com/group", true, std::nullopt, "example.com"},
      {"vpn.eu.example.co.uk:8443", true, std::nullopt, "example.co.uk"},
      {"https://vpn.example.com", true, "example.com", std::nullopt},
      {"https://vpn.example.com", false, std::nullopt, std::nullopt},
      {"https://203.0.113.5", true, std::nullopt, std::nullopt},
      {"https://[2001:db8::1]:443", true, std::nullopt, std::nullopt},
      {"https://co.uk", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ZaviraConfig info;
    info.default_domain = c.pushed_domain;
    auto p = profile_with();
    p.server_url = c.server_url;
    p.claim_gateway_domain = c.claim;
    EXPECT_EQ(build_route_set(p, info, {}, {}).extra_domain, c.extra) << c.server_url;
  }
}

// The gateway's and the user's entries are reported in separate lists, with repeats removed in
// each. The tunnel address here is IPv4, so the IPv6 flag can come only from the name server
// fd00::53.
TEST(CorporateRoutes, ConnectedInfo) {
  ZaviraConfig info;
  info.address = boost::asio::ip::make_address_v4("10.8.0.20");
  info.split_include = {net("10.8.0.0/16"), net("10.8.0.0/16")};
  info.split_include_sent = true;
  info.default_domain = "corp.example";
  info.split_dns = {"corp.example", "intra.example"};
  info.dns = {route_ip("10.8.0.53"), route_ip("fd00::53")};
  auto p = profile_with({"100.64.0.0/10"});
  p.user_domains = {"wiki.example", "wiki.example"};
  p.claim_gateway_domain = true;
  const std::vector<records::Ipv4Network> local = {{{192, 168, 1, 0}, 24}};
  const auto set = build_route_set(p, info, local, {});
  auto got = build_connected_info(p, info, set, local, 1000, 2000);
  EXPECT_EQ(got.address, "10.8.0.20");
  EXPECT_EQ(got.gateway_networks, std::vector<std::string>{"10.8.0.0/16"});
  EXPECT_EQ(got.user_networks, std::vector<std::string>{"100.64.0.0/10"});
  EXPECT_EQ(got.gateway_domains, (std::vector<std::string>{"corp.example", "intra.example"}));
  EXPECT_EQ(got.user_domains, std::vector<std::string>{"wiki.example"});
  EXPECT_EQ(got.claimed_domain, "example.com");
  EXPECT_EQ(got.name_servers, (std::vector<std::string>{"10.8.0.53", "fd00::53"}));
  EXPECT_TRUE(got.local_networks.empty());  // the profile keeps the LAN in the tunnel
  EXPECT_FALSE(got.no_split_include);
  EXPECT_TRUE(got.ipv6);  // an IPv6 name server
  EXPECT_EQ(got.connected_since, 1000u);
  EXPECT_EQ(got.session_deadline, 2000u);
  // The route set is still the one built with the flag off, so the local networks shown follow the
  // profile and the list passed in, not the exclude list of the set.
  p.allow_local_lan = true;
  EXPECT_EQ(build_connected_info(p, info, set, local, 1, std::nullopt).local_networks,
            std::vector<std::string>{"192.168.1.0/24"});
}

// ---------------------------------------------------------------- local networks

platform::Adapter adapter(std::string name, std::vector<platform::AdapterAddress> addresses, bool up = true,
                          bool loopback = false) {
  platform::Adapter a;
  a.name = std::move(name);
  a.addresses = std::move(addresses);
  a.up = up;
  a.loopback = loopback;
  return a;
}
// Without a mask the netmask stays unset, which the adapter table below expects to read as a
// single host.
platform::AdapterAddress v4(std::array<std::uint8_t, 4> a, std::optional<std::array<std::uint8_t, 4>> mask) {
  platform::AdapterAddress out;
  out.address = platform::IpBytes::v4_of(a);
  if (mask) out.netmask = platform::IpBytes::v4_of(*mask);
  return out;
}

TEST(CorporateLocalNetworks, AdapterTable) {
  const std::vector<platform::Adapter> adapters = {
      adapter("lo", {v4({127, 0, 0, 1}, {{255, 0, 0, 0}})}, true, true),
      adapter("eth0", {v4({192, 168, 1, 10}, {{255, 255, 255, 0}}), v4({169, 254, 3, 4}, {{255, 255, 0, 0}})}),
      adapter("wlan0", {v4({192, 168, 1, 11}, {{255, 255, 255, 0}}), v4({10, 9, 8, 7}, std::nullopt)}),
      adapter(std::string(kRoutingAdapterName), {v4({172, 19, 0, 1}, {{255, 255, 255, 252}})}),
      adapter("eth1", {v4({172, 20, 0, 1}, {{255, 255, 0, 0}})}, false),
      adapter("eth2", {v4({0, 0, 0, 0}, std::nullopt), v4({198, 51, 100, 77}, {{255, 255, 255, 240}})}),
  };
  const std::vector<records::Ipv4Network> want = {
      {{192, 168, 1, 0}, 24}, {{10, 9, 8, 7}, 32}, {{198, 51, 100, 64}, 28}};
  EXPECT_EQ(local_networks_of(adapters), want);
}

TEST(CorporateLocalNetworks, ReadsTheServiceTheOverrideOrNothing) {
  auto fake = std::make_shared<platform::FakeNetworkInterfaces>();
  platform::set_network_interfaces(fake);
  fake->set_adapters({adapter("eth0", {v4({192, 168, 5, 2}, {{255, 255, 255, 0}})})});
  EXPECT_EQ(read_local_networks(), (std::vector<records::Ipv4Network>{{{192, 168, 5, 0}, 24}}));

  // The fake adapters are still installed here, so this result shows that the override wins over
  // the service.
  set_local_networks_override(std::vector<records::Ipv4Network>{{{10, 0, 0, 0}, 8}});
  EXPECT_EQ(read_local_networks(), (std::vector<records::Ipv4Network>{{{10, 0, 0, 0}, 8}}));
  // The override has to go before the failure is tested, or the read below would return it and
  // never reach the service.
  set_local_networks_override(std::nullopt);

  // The sink is created before the failing read so that it catches the warning. A read failure
  // gives an empty list, not an error to the caller.
  log::CaptureSink logs;
  fake->fail_with(platform::SocketError{"netlink refused", 13});
  EXPECT_TRUE(read_local_networks().empty());
  EXPECT_TRUE(logs.contains("local networks: adapters could not be read"));
  // The service is shared by the whole process, so the fake is taken out before other tests run.
  platform::set_network_interfaces(nullptr);
}

}  // namespace
}  // namespace vexo::core::corporate
