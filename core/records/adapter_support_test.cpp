#include "core/records/adapter_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_interface_aliases.hpp"

namespace vexo::core::records {
namespace {

using engine::schema::YamlValue;
using platform::IpBytes;
using platform::RouteEntry;
using Strings = std::vector<std::string>;

TEST(RoutingAdapters, OnlyTheBaseOrTheBaseASpaceAndDigitsIsOurs) {
  for (const char* ours :
       {"VexoWGRouting", "VexoWGRouting 1", "VexoWGRouting 0", "VexoWGRouting 007",
        "VexoWGRouting 123456789012345678901234567890", "vexowgrouting 7", "VEXOWGROUTING", "vExOwGrOuTiNg 12"}) {
    EXPECT_TRUE(is_routing_adapter_alias(ours)) << ours;
  }
  for (const char* other :
       {"VexoWGRouting7", "VexoWGRouting ", "VexoWGRouting 7 ", "VexoWGRouting 1a", "VexoWGRouting2", "VexoWGRoutingX",
        "vexowgrouting ", "VexoWGRouting1", "VexoWGRouting 2a", "VexoWGRouting  1", "VexoWGRouting -1",
        " VexoWGRouting", "VexoWGRouting\t1", "VexoWGRouting 1 ", "VexoWGRoutin", "", "Ethernet"}) {
    EXPECT_FALSE(is_routing_adapter_alias(other)) << other;
  }
}

TEST(RoutingAdapters, TheFirstListedRoutingAdapterWins) {
  auto adapters = [](Strings names) {
    std::vector<platform::Adapter> out;
    for (auto& n : names) out.push_back({std::move(n), std::nullopt, 0, {}});
    return out;
  };
  EXPECT_EQ(first_listed_routing_adapter(adapters({"Ethernet", "VexoWGRouting 12", "VexoWGRouting"})),
            "VexoWGRouting 12");
  EXPECT_EQ(first_listed_routing_adapter(adapters({"Ethernet", "vexowgrouting"})), "vexowgrouting");
  EXPECT_EQ(first_listed_routing_adapter(adapters({"VexoWGRouting7", "VexoWGRouting ", "VexoWGRouting 2a"})),
            std::nullopt);
  EXPECT_EQ(first_listed_routing_adapter({}), std::nullopt);
}

TEST(RoutingAdapters, NumberedAliasesAreTriedFromOneToFifty) {
  platform::FakeInterfaceAliases two;
  two.set_alias("VexoWGRouting 3", 30);
  two.set_alias("VexoWGRouting 7", 70);
  EXPECT_EQ(first_numbered_routing_alias(two), "VexoWGRouting 3");
  EXPECT_EQ(two.asked(), (Strings{"VexoWGRouting 1", "VexoWGRouting 2", "VexoWGRouting 3"}));

  // The base name is not this walk's, and numbers above 50 are never tried.
  platform::FakeInterfaceAliases beyond;
  beyond.set_alias("VexoWGRouting", 1);
  beyond.set_alias("VexoWGRouting 51", 51);
  EXPECT_EQ(first_numbered_routing_alias(beyond), std::nullopt);
  ASSERT_EQ(beyond.asked().size(), 50u);
  EXPECT_EQ(beyond.asked().front(), "VexoWGRouting 1");
  EXPECT_EQ(beyond.asked().back(), "VexoWGRouting 50");
}

RouteEntry route(bool v6, std::uint8_t prefix, std::optional<std::uint32_t> ifindex,
                 std::optional<std::uint32_t> metric, std::optional<IpBytes> gateway, std::uint64_t tag) {
  RouteEntry r;
  r.destination = v6 ? IpBytes::v6_of({}) : IpBytes::v4_of({0, 0, 0, 0});
  r.prefix = prefix;
  r.ifindex = ifindex;
  r.metric = metric;
  r.gateway = gateway;
  r.luid = tag;  // which row won
  return r;
}

TEST(DefaultGateway, TheLowestMetricOffTheTunAdapterWinsAndTheFirstAmongEquals) {
  const auto gw = IpBytes::v4_of({192, 0, 2, 1});
  const auto on_link = IpBytes::v4_of({0, 0, 0, 0});
  const auto gw6 = IpBytes::v6_of({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  constexpr std::uint32_t kTun = 9;
  struct Case {
    const char* what;
    std::vector<RouteEntry> routes;
    std::optional<std::uint64_t> winner;
  };
  for (const Case& c : std::vector<Case>{
           {"the lower metric", {route(false, 0, 2, 25, gw, 1), route(false, 0, 3, 10, gw, 2)}, 2},
           {"equal metrics", {route(false, 0, 2, 10, gw, 1), route(false, 0, 3, 10, gw, 2)}, 1},
           {"never the TUN adapter", {route(false, 0, kTun, 0, gw, 1), route(false, 0, 3, 500, gw, 2)}, 2},
           {"only the TUN adapter", {route(false, 0, kTun, 0, gw, 1)}, std::nullopt},
           {"IPv6 and a /1 never", {route(true, 0, 2, 1, gw6, 1), route(false, 1, 2, 1, gw, 2)}, std::nullopt},
           {"no next hop never", {route(false, 0, 2, 1, std::nullopt, 1)}, std::nullopt},
           {"on-link and an IPv6 next hop count",
            {route(false, 0, 2, 7, gw6, 1), route(false, 0, 3, 5, on_link, 2)},
            2},
           {"no interface counts", {route(false, 0, std::nullopt, 5, gw, 1)}, 1},
           {"no metric loses to a lower one",
            {route(false, 0, 2, std::nullopt, gw, 1), route(false, 0, 3, 4000, gw, 2)},
            2},
           {"no metric first against the highest",
            {route(false, 0, 2, std::nullopt, gw, 1), route(false, 0, 3, 4294967295u, gw, 2)},
            1},
           {"the highest first against no metric",
            {route(false, 0, 2, 4294967295u, gw, 1), route(false, 0, 3, std::nullopt, gw, 2)},
            1},
           {"nothing", {}, std::nullopt},
       }) {
    auto chosen = non_tun_default_gateway(c.routes, kTun);
    EXPECT_EQ(chosen ? chosen->luid : std::nullopt, c.winner) << c.what;
  }
  EXPECT_EQ(kNoNonTunGateway, "no non-TUN IPv4 default gateway");
}

TEST(DelayProbe, EachTargetsProxyBecomesJsonInOrder) {
  EXPECT_EQ(delay_probe_proxies({}), std::vector<nlohmann::ordered_json>{});
  const std::vector<ProbeTarget> targets{
      {"one",
       "proxies:\n  - {type: ss, name: old, server: a.example, port: 443, udp: true,\n"
       "     opts: {x: [1, -2, 2.5, null, ~, \"t\", 0x10, 18446744073709551615]}}\n  - {name: second}\n"},
      {"two", "proxies:\n  - type: vmess\n    \"server\": 'b.example'\n    <<: {port: 8443}\n"},
  };
  auto json = delay_probe_proxies(targets);
  ASSERT_TRUE(json) << json.error().text();
  ASSERT_EQ(json->size(), 2u);
  // "name" keeps its place, or comes last.
  EXPECT_EQ((*json)[0].dump(), R"({"type":"ss","name":"one","server":"a.example","port":443,"udp":true,)"
                               R"("opts":{"x":[1,-2,2.5,null,null,"t",16,18446744073709551615]}})");
  EXPECT_EQ((*json)[1].dump(), R"({"type":"vmess","server":"b.example","port":8443,"name":"two"})");
}

TEST(DelayProbe, TheFirstFailingTargetIsTheError) {
  auto failure = [](std::vector<ProbeTarget> targets) {
    auto result = delay_probe_proxies(targets);
    EXPECT_FALSE(result);
    if (result) return std::string();
    EXPECT_EQ(result.error().kind(), WgErrorKind::Clash);
    return result.error().text();
  };
  const ProbeTarget good{"a", "proxies: [{type: direct}]"};
  EXPECT_EQ(failure({good, {"b", "rules: []"}, {"c", "proxies: ["}}), "target b: no proxy in yaml");
  for (const char* none :
       {"", "hello", "proxies: 5", "proxies: []", "proxies: [5]", "proxies: [[a]]", "proxies: {a: 1}", "proxies:"}) {
    EXPECT_EQ(failure({{"t", none}}), "target t: no proxy in yaml") << none;
  }
  EXPECT_TRUE(failure({good, {"t", "proxies: ["}}).starts_with("target t: yaml ")) << failure({{"t", "proxies: ["}});
  EXPECT_TRUE(failure({{"t", "proxies: [{a: 1, a: 2}]"}}).starts_with("target t: yaml "));
  EXPECT_EQ(failure({{"t", "proxies:\n  - {name: a, ? [1, 2] : x}"}}),
            "target t: json a mapping key that is a sequence has no JSON form at line 2, column 17");
  EXPECT_EQ(failure({{"t", "proxies:\n  - {~: x}"}}),
            "target t: json a mapping key that is null has no JSON form at line 2, column 6");
  EXPECT_EQ(failure({{"t", "proxies:\n  - {1: a, \"1\": b}"}}),
            "target t: json two keys read as \"1\" at line 2, column 12");
  EXPECT_EQ(failure({{"t", "proxies:\n  - {w: .inf}"}}),
            "target t: json a number that JSON cannot hold at line 2, column 9");
  EXPECT_EQ(failure({{"t", "proxies:\n  - {w: 18446744073709551616}"}}),
            "target t: json an integer too wide for JSON at line 2, column 9");
}

TEST(ServerTexts, OnlyTextServersAsWritten) {
  auto doc = engine::schema::parse_yaml(
      "- {server: a.example}\n- {server: 1234}\n- {name: x}\n- {server: \" spaced \"}\n- {server: [a]}\n"
      "- {server: \"1234\"}\n- 5\n- {server: null}\n- {server: true}\n- {server: 192.0.2.1}\n- {server: {h: x}}\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(proxy_server_texts(doc->items()), (Strings{"a.example", " spaced ", "1234", "192.0.2.1"}));
  EXPECT_EQ(proxy_server_texts({}), Strings{});
}

TEST(ServerTexts, IpLiteralsAreDroppedEverythingElseStays) {
  EXPECT_EQ(drop_ip_literals({"192.0.2.1", "host.example", "2001:db8::1", "192.0.2.1:443", "[2001:db8::1]", "",
                              " 192.0.2.1", "192.0.2.1 ", "::ffff:192.0.2.1", "::", std::string("192.0.2.1\0x", 11),
                              "192.0.2", "Host.Example"}),
            (Strings{"host.example", "192.0.2.1:443", "[2001:db8::1]", "", " 192.0.2.1", "192.0.2.1 ",
                     std::string("192.0.2.1\0x", 11), "192.0.2", "Host.Example"}));
}

TEST(PinHostName, HostsByTheUrlStandardInLowerCaseAscii) {
  struct Case {
    std::string_view server;
    std::optional<std::string> pinned;
  };
  for (const Case& c : std::vector<Case>{
           {"  Example.COM.  ", "example.com"},
           {"\xC2\xA0host.example\xE3\x80\x80", "host.example"},  // Unicode white space
           {"B\xC3\xBC"
            "cher.Example",
            "xn--bcher-kva.example"},
           {"xn--bcher-kva.EXAMPLE", "xn--bcher-kva.example"},
           {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "ex.com"},  // full-width letters map to ASCII
           {"%41.example", "a.example"},
           {"_srv.Example", "_srv.example"},
           {"123.example", "123.example"},
           {"-lead.example", "-lead.example"},
           {"192.0.2.1", std::nullopt},
           {"192.0.2.1.", std::nullopt},
           {"host.0x1F", std::nullopt},  // a name ending in a number is an IPv4 address
           {"example.123", std::nullopt},
           {"999.1.1.1", std::nullopt},
           {"[2001:db8::1]", std::nullopt},
           {"2001:db8::1", std::nullopt},
           {"host.example:443", std::nullopt},
           {".", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"a b.example", std::nullopt},
           {"a%2.example", std::nullopt},  // an invalid escape keeps its "%"
           {"a%2Fb", std::nullopt},
           {"user@host", std::nullopt},
           {"xn--zz.example", std::nullopt},  // not a valid ASCII form
           {"\xFF.example", std::nullopt},
       }) {
    EXPECT_EQ(pin_host_name(c.server), c.pinned) << c.server;
  }
}

TEST(DnsEntries, TheHostOfAnEntry) {
  struct Case {
    std::string_view entry;
    std::optional<std::string> host;
  };
  for (const Case& c : std::vector<Case>{
           {"tls://Dns.Example:853#opts", "dns.example"},
           {"https://dns.google/dns-query", "dns.google"},
           {"quic://dns.example?x=1", "dns.example"},
           {"[2001:DB8::1]:53", "2001:db8::1"},
           {"2001:db8:0::1", "2001:db8::1"},
           {"192.0.2.53", "192.0.2.53"},
           {" 192.0.2.53:5353 #x", "192.0.2.53"},
           {"user@Host.Example.:53", "host.example"},
           {"a@b@c.example", "c.example"},
           {"[fe80::1", "fe80::1"},
           {"a:b:c", "a:b:c"},
           {"\xD0\x94\xD0\x9D\xD0\xA1.Example..", "\xD0\xB4\xD0\xBD\xD1\x81.example"},
           {"", std::nullopt},
           {"#only", std::nullopt},
           {"tls://", std::nullopt},
           {"https://?x", std::nullopt},
           {"[]:53", std::nullopt},
       }) {
    EXPECT_EQ(dns_entry_host(c.entry), c.host) << c.entry;
  }
}

TEST(DnsEntries, ThroughTheProxyGroup) {
  const Strings none;
  const Strings direct{"192.0.2.53", "dns.example"};
  EXPECT_EQ(dns_entry_via_proxy("192.0.2.53#direct", "PROXY", none, false), "192.0.2.53#proxy=PROXY");
  EXPECT_EQ(dns_entry_via_proxy("192.0.2.53", "PROXY", direct, false), std::nullopt);
  EXPECT_EQ(dns_entry_via_proxy("192.0.2.53", "PROXY", direct, true), "192.0.2.53#proxy=PROXY");
  EXPECT_EQ(dns_entry_via_proxy("", "PROXY", none, true), std::nullopt);
  EXPECT_EQ(dns_entry_via_proxy("  #x", "PROXY", none, true), std::nullopt);
  EXPECT_EQ(dns_entry_via_proxy("  tls://dns.example:853  #x", "PROXY", none, false),
            "tls://dns.example:853#proxy=PROXY");
  // The host is compared in its normal form, the excluded texts exactly.
  EXPECT_EQ(dns_entry_via_proxy("https://DNS.Example/dns-query", "PROXY", direct, false), std::nullopt);
  EXPECT_EQ(dns_entry_via_proxy("https://dns.example/q", "G", Strings{"DNS.EXAMPLE"}, false),
            "https://dns.example/q#proxy=G");
}

}  // namespace
}  // namespace vexo::core::records
