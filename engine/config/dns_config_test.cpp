#include "engine/config/dns_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

BindAddress ip(std::string_view text) {
  auto a = BindAddress::parse_ip(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(BindAddress{});
}

IpNetwork net(std::string_view text) {
  auto n = parse_ip_network(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(IpNetwork{});
}

OutboundInterface iface(std::string name) { return OutboundInterface{std::move(name), {}, {}, {}}; }

// "eth9" exists; the preferred interface is "wan0".
InterfaceLookup fake_interfaces() {
  InterfaceLookup l;
  l.by_name = [](std::string_view name) -> std::optional<OutboundInterface> {
    if (name == "eth9") return iface("eth9");
    return std::nullopt;
  };
  l.preferred = [] { return std::optional<OutboundInterface>(iface("wan0")); };
  return l;
}

DnsSection section_of(std::string_view yaml) {
  auto dns = read_dns_section(section(yaml, "dns"));
  EXPECT_TRUE(dns.has_value()) << yaml << ": " << (dns ? "" : dns.error().message);
  return dns ? std::move(*dns) : DnsSection{};
}

std::expected<DnsConfig, EngineError> convert(std::string_view yaml, DnsConfigInputs inputs = {}) {
  if (!inputs.interfaces.by_name) inputs.interfaces = fake_interfaces();
  return convert_dns_config(section_of(yaml), inputs);
}

DnsConfig convert_ok(std::string_view yaml, DnsConfigInputs inputs = {}) {
  auto c = convert(yaml, std::move(inputs));
  EXPECT_TRUE(c.has_value()) << yaml << ": " << (c ? "" : c.error().display());
  return c ? std::move(*c) : DnsConfig{};
}

NameServer one_server(std::string_view address) {
  std::vector<std::string> list{std::string(address)};
  auto servers = parse_name_server(list, fake_interfaces());
  EXPECT_TRUE(servers.has_value()) << address << ": " << (servers ? "" : servers.error().display());
  if (!servers || servers->size() != 1) return {};
  return servers->front();
}

TEST(NameServerAddress, Forms) {
  struct Case {
    const char* address;
    DnsNetMode net;
    const char* host;  // domain text, or the address as text
    bool host_is_ip;
    std::uint16_t port;
    std::optional<std::string> proxy;
    std::optional<std::string> iface;
  };
  const Case cases[] = {
      {"8.8.8.8", DnsNetMode::Udp, "8.8.8.8", true, 53, {}, {}},
      {"2001:db8::1", DnsNetMode::Udp, "2001:db8::1", true, 53, {}, {}},
      {"[2001:db8::1]", DnsNetMode::Udp, "2001:db8::1", true, 53, {}, {}},
      {"[2001:db8::1]:5353", DnsNetMode::Udp, "2001:db8::1", true, 5353, {}, {}},
      {"dns.example", DnsNetMode::Udp, "dns.example", false, 53, {}, {}},
      {"udp://1.1.1.1:5300", DnsNetMode::Udp, "1.1.1.1", true, 5300, {}, {}},
      {"UDP://1.1.1.1", DnsNetMode::Udp, "1.1.1.1", true, 53, {}, {}},
      {"tcp://1.1.1.1", DnsNetMode::Tcp, "1.1.1.1", true, 53, {}, {}},
      {"tls://dns.example", DnsNetMode::DoT, "dns.example", false, 853, {}, {}},
      {"tls://1.1.1.1:8853", DnsNetMode::DoT, "1.1.1.1", true, 8853, {}, {}},
      {"https://8.8.8.8/resolve", DnsNetMode::DoH, "8.8.8.8", true, 443, {}, {}},
      {"https://Dns.Example:8443/dns-query", DnsNetMode::DoH, "dns.example", false, 8443, {}, {}},
      {"https://[2606:4700::1111]/dns-query", DnsNetMode::DoH, "2606:4700::1111", true, 443, {}, {}},
      {"dhcp://eth0", DnsNetMode::Dhcp, "eth0", false, 0, {}, {}},
      // Leading zeros make no dotted-decimal address: the text is a name.
      {"udp://010.1.1.1", DnsNetMode::Udp, "010.1.1.1", false, 53, {}, {}},
      {"udp://1.1.1.1:", DnsNetMode::Udp, "1.1.1.1", true, 53, {}, {}},
      {"udp://1.1.1.1?proxy=out-1", DnsNetMode::Udp, "1.1.1.1", true, 53, "out-1", {}},
      {"udp://1.1.1.1?interface=eth9&proxy=p", DnsNetMode::Udp, "1.1.1.1", true, 53, "p", "eth9"},
      {"udp://1.1.1.1?interface=auto", DnsNetMode::Udp, "1.1.1.1", true, 53, {}, "wan0"},
      // A lone item without '=' names the proxy; other named items pass.
      {"udp://1.1.1.1?my%20proxy", DnsNetMode::Udp, "1.1.1.1", true, 53, "my%20proxy", {}},
      {"udp://1.1.1.1?x=1&proxy=p&proxy=q", DnsNetMode::Udp, "1.1.1.1", true, 53, "p", {}},
      {"udp://1.1.1.1?", DnsNetMode::Udp, "1.1.1.1", true, 53, "", {}},
      {"tls://dns.example/path?proxy=p#frag", DnsNetMode::DoT, "dns.example", false, 853, "p", {}},
      // The same items after "#", as the product writes them.
      {"1.1.1.1#proxy=PROXY", DnsNetMode::Udp, "1.1.1.1", true, 53, "PROXY", {}},
      {"https://dns.example/dns-query#PROXY", DnsNetMode::DoH, "dns.example", false, 443, "PROXY", {}},
      {"tls://dns.example#h3=true&proxy=p", DnsNetMode::DoT, "dns.example", false, 853, "p", {}},
      {"tls://dns.example#h3=true", DnsNetMode::DoT, "dns.example", false, 853, {}, {}},
      {"udp://1.1.1.1#", DnsNetMode::Udp, "1.1.1.1", true, 53, {}, {}},
  };
  for (const auto& c : cases) {
    NameServer s = one_server(c.address);
    EXPECT_EQ(s.net, c.net) << c.address;
    EXPECT_EQ(s.host.to_string(), c.host) << c.address;
    EXPECT_EQ(s.host.is_domain(), !c.host_is_ip) << c.address;
    EXPECT_EQ(s.port, c.port) << c.address;
    EXPECT_EQ(s.proxy, c.proxy) << c.address;
    EXPECT_EQ(s.iface ? std::optional<std::string>(s.iface->name) : std::nullopt, c.iface) << c.address;
  }
  EXPECT_EQ(one_server("8.8.8.8").to_string(), "udp://8.8.8.8:53");
  EXPECT_EQ(one_server("tls://[2001:db8::1]").to_string(), "tls://[2001:db8::1]:853");
  EXPECT_EQ(one_server("dhcp://eth0").to_string(), "dhcp://eth0");
  EXPECT_EQ(dns_net_mode_text(DnsNetMode::DoH), "DoH");
}

TEST(NameServerAddress, Failures) {
  struct Case {
    std::vector<std::string> list;
    const char* message;
  };
  const Case cases[] = {
      // A dotted address with a port is bracketed like a bare IPv6 one.
      {{"8.8.8.8:53"}, "invalid dns server: udp://[8.8.8.8:53]"},
      {{"udp://[::1"}, "invalid dns server: udp://[::1"},
      {{"udp://1.1.1.1:70000"}, "invalid dns server: udp://1.1.1.1:70000"},
      {{"udp://[v1.x]"}, "invalid dns server: udp://[v1.x]"},
      {{"https://"}, "invalid dns server: https://"},
      {{"udp://"}, "invalid dns server: no host found in udp://"},
      {{"udp:///x"}, "invalid dns server: no host found in udp:///x"},
      {{"1.1.1.1", "quic://1.1.1.1"}, "DNS nameserver [1] unsupported scheme: quic"},
      // Skipped entries still count for the position.
      {{"system", "system", "HTTP://1.1.1.1"}, "DNS nameserver [2] unsupported scheme: http"},
      {{"1.1.1.1", "udp://1.1.1.1?interface=nope"}, "DNS nameserver [1] invalid interface: nope"},
      {{"udp://1.1.1.1?interface="}, "DNS nameserver [0] invalid interface: "},
  };
  for (const auto& c : cases) {
    auto r = parse_name_server(c.list, fake_interfaces());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Without a usable interface "auto" fails; without any lookup, names fail.
  InterfaceLookup none;
  std::vector<std::string> auto_list{"udp://1.1.1.1?interface=auto"};
  auto a = parse_name_server(auto_list, none);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "DNS nameserver [auto] no outbound interface found");
  std::vector<std::string> named{"udp://1.1.1.1?interface=eth9"};
  EXPECT_FALSE(parse_name_server(named, none).has_value());
}

TEST(NameServerAddress, SystemIsSkippedWithAWarning) {
  log::CaptureSink logs;
  DnsConfig c = convert_ok("dns: {enable: true, nameserver: [system]}");
  EXPECT_TRUE(c.nameservers.empty());
  EXPECT_TRUE(c.enable);
  EXPECT_TRUE(logs.contains("'system' is not supported as dns nameserver, skipping"));
}

TEST(DnsConfigConversion, Defaults) {
  DnsConfig c = convert_ok("other: 1");
  EXPECT_FALSE(c.enable || c.ipv6 || c.store_fake_ip);
  EXPECT_TRUE(c.nameservers.empty() && c.fallback.empty() && c.fake_ip_filter.empty());
  ASSERT_EQ(c.default_nameservers.size(), 2u);
  EXPECT_EQ(c.default_nameservers[0].to_string(), "udp://114.114.114.114:53");
  EXPECT_EQ(c.default_nameservers[1].to_string(), "udp://8.8.8.8:53");
  EXPECT_FALSE(c.proxy_server_nameservers || c.rule_nameservers || c.client_subnet || c.routing_mark);
  EXPECT_EQ(c.listen, DnsListenConfig{});
  EXPECT_EQ(c.fake_ip_range, net("198.18.0.1/16"));
  EXPECT_EQ(c.enhanced_mode, EnhancedMode::Normal);
  EXPECT_EQ(c.fallback_filter, (DnsFallbackFilter{true, "CN", std::vector<IpNetwork>{}, {}}));
  EXPECT_EQ(c.hosts, (DnsHosts{{"localhost", ip("127.0.0.1")}}));
  EXPECT_FALSE(rule_dns_config(c).has_value());
}

TEST(DnsConfigConversion, ErrorTexts) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"dns: {enable: true}", "dns enabled, no nameserver specified"},
      {"dns: {default-nameserver: []}", "default nameserver empty"},
      {"dns: {enable: true, nameserver: [1.1.1.1], default-nameserver: [1.1.1.1, 'tls://dns.example']}",
       "default dns must be ip address"},
      {"dns: {proxy-server-nameserver: [system]}", "proxy-server-nameserver has no usable entries (all skipped)"},
      {"dns: {rule-nameserver: [system, system]}", "rule-nameserver has no usable entries (all skipped)"},
      {"dns: {fallback: ['ftp://x']}", "DNS nameserver [0] unsupported scheme: ftp"},
      {"dns: {nameserver-policy: {'a..example': 1.1.1.1}}", "DNS ResolverRule invalid domain: a..example"},
      {"dns: {nameserver-policy: {'example.': 1.1.1.1}}", "DNS ResolverRule invalid domain: example."},
      {"dns: {nameserver-policy: {'': 1.1.1.1}}", "DNS ResolverRule invalid domain: "},
      // The address is checked before the pattern.
      {"dns: {nameserver-policy: {'a..example': 'quic://x'}}", "DNS nameserver [0] unsupported scheme: quic"},
      {"dns: {proxy-server-pins: {a.example: [1.1.1.1, not-an-ip]}}", "a proxy-server-pins address does not parse"},
      {"dns: {edns-client-subnet: {ipv4: '2001:db8::/32'}}", "invalid edns-client-subnet ipv4 network: 2001:db8::/32"},
      {"dns: {edns-client-subnet: {ipv4: 1.2.3.4}}", "invalid edns-client-subnet ipv4 network: 1.2.3.4"},
      {"dns: {edns-client-subnet: {ipv6: 10.0.0.0/8}}", "invalid edns-client-subnet ipv6 network: 10.0.0.0/8"},
      {"dns: {edns-client-subnet: {}}", "edns-client-subnet requires at least one of ipv4/ipv6"},
      {"dns: {listen: {udp: 53}}", "invalid udp dns listen address - must be string: an integer"},
      {"dns: {listen: {tcp: [':53']}}", "invalid tcp dns listen address - must be string: a sequence"},
      {"dns: {listen: 1.2.3.4}", "invalid dns listen address: 1.2.3.4"},
      {"dns: {listen: '[::1]'}", "invalid dns listen address: [::1]"},
      {"dns: {listen: {udp: ':99999'}}", "invalid dns listen address: :99999"},
      {"dns: {listen: {quic: ':53'}}", "invalid dns listen address: quic"},
      {"dns: {fake-ip-range: 198.18.0.1}", "invalid fake ip range"},
      {"dns: {fake-ip-range: 198.18.0.1/33}", "invalid fake ip range"},
      // The first failing step wins.
      {"dns: {enable: true, fake-ip-range: x, default-nameserver: []}", "dns enabled, no nameserver specified"},
      {"dns: {fake-ip-range: x, listen: {x: 1}}", "invalid dns listen address: x"},
  };
  for (const auto& c : cases) {
    auto r = convert(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidConfig) << c.yaml;
    EXPECT_EQ(r.error().text(), c.message) << c.yaml;
  }
}

TEST(DnsConfigConversion, ListenerRecordFailures) {
  struct Case {
    const char* yaml;
    const char* prefix;
    const char* detail;
  };
  const Case cases[] = {
      {"dns: {listen: {doh: {ca-cert: c.pem}}}", "invalid doh dns listen config: ", "missing field `addr`"},
      {"dns: {listen: {dot: {addr: 'localhost:853'}}}", "invalid dot dns listen config: ", "addr"},
      {"dns: {listen: {doh3: {addr: 127.0.0.1:443, hostname: 5}}}", "invalid doh3 dns listen config: ", "hostname"},
      {"dns: {listen: {doh: '127.0.0.1:443'}}", "invalid doh dns listen config: ", "DoHConfig as a mapping"},
  };
  for (const auto& c : cases) {
    auto r = convert(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_THAT(r.error().text(), StartsWith(c.prefix)) << c.yaml;
    EXPECT_THAT(r.error().text(), HasSubstr(c.detail)) << c.yaml;
  }
}

TEST(DnsConfigConversion, EveryStep) {
  DnsConfigInputs inputs;
  inputs.ipv6 = true;
  inputs.routing_mark = 255;
  inputs.store_fake_ip = true;
  inputs.hosts = {{"router.lan", "192.168.1.1"}, {"+.corp.example", "10.0.0.1"}, {"bad..name", "10.0.0.2"}};
  DnsConfig c = convert_ok(R"(
dns:
  enable: true
  ipv6: true
  nameserver: [223.5.5.5, "https://dns.example/dns-query?proxy=p"]
  fallback: ["tls://1.1.1.1"]
  fallback-filter: {geoip-code: jp, ipcidr: [240.0.0.0/4, "::/0"], domain: [+.example]}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/15
  fake-ip-filter: ["*.lan", "+.stun.*"]
  default-nameserver: [9.9.9.9, "2620:fe::fe"]
  proxy-server-nameserver: [system, 1.0.0.1]
  rule-nameserver: [8.8.4.4]
  nameserver-policy: {"+.corp.example": "tls://10.0.0.53", "geosite:cn": system, "*.lan": 192.168.1.1}
  proxy-server-pins: {"Proxy.Example.": [1.1.1.1, " 1.1.1.1 "], proxy.example: ["2.2.2.2"], empty.example: []}
  edns-client-subnet: {ipv6: "2001:db8::/56"}
  listen: {udp: "127.0.0.1:1053", tcp: ":1053", doh: {addr: "127.0.0.1:443", ca-cert: c.pem, ca-key: k.pem, hostname: dns.lan}, dot: {addr: "[::1]:853", hostname: ignored}}
)",
                           inputs);
  ASSERT_EQ(c.nameservers.size(), 2u);
  EXPECT_EQ(c.nameservers[1].net, DnsNetMode::DoH);
  EXPECT_EQ(c.nameservers[1].proxy, "p");
  ASSERT_EQ(c.fallback.size(), 1u);
  EXPECT_EQ(c.fallback[0].to_string(), "tls://1.1.1.1:853");
  EXPECT_EQ(c.fallback_filter,
            (DnsFallbackFilter{true, "JP", std::vector<IpNetwork>{net("240.0.0.0/4"), net("::/0")}, {"+.example"}}));
  EXPECT_EQ(c.enhanced_mode, EnhancedMode::FakeIp);
  EXPECT_EQ(c.fake_ip_range, net("198.18.0.1/15"));
  EXPECT_EQ(c.fake_ip_filter, (std::vector<std::string>{"*.lan", "+.stun.*"}));
  ASSERT_EQ(c.default_nameservers.size(), 2u);
  EXPECT_EQ(c.default_nameservers[1].host, NameServerHost{ip("2620:fe::fe")});
  ASSERT_TRUE(c.proxy_server_nameservers.has_value());
  EXPECT_EQ(c.proxy_server_nameservers->size(), 1u);
  ASSERT_TRUE(c.rule_nameservers.has_value());
  EXPECT_EQ(c.rule_nameservers->front().to_string(), "udp://8.8.4.4:53");
  // The "system" policy entry is left out; the others keep their order.
  ASSERT_EQ(c.nameserver_policy.size(), 2u);
  EXPECT_EQ(c.nameserver_policy[0].first, "+.corp.example");
  EXPECT_EQ(c.nameserver_policy[0].second.to_string(), "tls://10.0.0.53:853");
  EXPECT_EQ(c.nameserver_policy[1].first, "*.lan");
  // Pins: keys folded to one lower-case entry, duplicates dropped, empty lists passed over.
  EXPECT_EQ(c.proxy_server_pins,
            (std::map<std::string, std::vector<BindAddress>>{{"proxy.example", {ip("1.1.1.1"), ip("2.2.2.2")}}}));
  ASSERT_TRUE(c.client_subnet.has_value());
  EXPECT_FALSE(c.client_subnet->ipv4.has_value());
  EXPECT_EQ(c.client_subnet->ipv6, net("2001:db8::/56"));
  EXPECT_EQ(c.listen.udp, (SocketAddress{ip("127.0.0.1"), 1053}));
  EXPECT_EQ(c.listen.tcp, (SocketAddress{ip("0.0.0.0"), 1053}));
  EXPECT_EQ(c.listen.doh, (DnsTlsListenOptions{{ip("127.0.0.1"), 443}, "c.pem", "k.pem", "dns.lan"}));
  // The DoT record has no "hostname".
  EXPECT_EQ(c.listen.dot, (DnsTlsListenOptions{{ip("::1"), 853}, {}, {}, {}}));
  EXPECT_FALSE(c.listen.doh3.has_value());
  EXPECT_TRUE(c.enable && c.ipv6 && c.store_fake_ip);
  EXPECT_EQ(c.routing_mark, 255u);
  EXPECT_EQ(c.hosts, (DnsHosts{{"localhost", ip("127.0.0.1")},
                               {"+.corp.example", ip("10.0.0.1")},
                               {"router.lan", ip("192.168.1.1")}}));

  auto rule = rule_dns_config(c);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->nameservers, *c.rule_nameservers);
  EXPECT_EQ(rule->default_nameservers, c.default_nameservers);
  EXPECT_EQ(rule->hosts, c.hosts);
  EXPECT_EQ(rule->client_subnet, c.client_subnet);
  EXPECT_EQ(rule->routing_mark, c.routing_mark);
  EXPECT_TRUE(rule->enable && rule->ipv6);
  EXPECT_FALSE(rule->store_fake_ip);
  EXPECT_EQ(rule->enhanced_mode, EnhancedMode::Normal);
  EXPECT_TRUE(rule->fallback.empty() && rule->fake_ip_filter.empty() && rule->proxy_server_pins.empty() &&
              rule->nameserver_policy.empty());
  EXPECT_FALSE(rule->proxy_server_nameservers || rule->rule_nameservers);
  EXPECT_EQ(rule->listen, DnsListenConfig{});
  EXPECT_EQ(rule->fallback_filter, (DnsFallbackFilter{false, "", std::nullopt, {}}));
  EXPECT_EQ(rule->fake_ip_range, IpNetwork{});
}

TEST(DnsConfigConversion, TopLevelSwitches) {
  // ipv6 needs both the section's and the top-level switch.
  DnsConfigInputs v6;
  v6.ipv6 = true;
  EXPECT_FALSE(convert_ok("dns: {ipv6: false}", v6).ipv6);
  EXPECT_FALSE(convert_ok("dns: {ipv6: true}").ipv6);
  EXPECT_TRUE(convert_ok("dns: {ipv6: true}", v6).ipv6);

  // Disabled DNS with a listener still converts (the listener does not run).
  DnsConfig off = convert_ok("dns: {enable: false, listen: ':53'}");
  EXPECT_FALSE(off.enable);
  EXPECT_EQ(off.listen.udp, (SocketAddress{ip("0.0.0.0"), 53}));
  EXPECT_FALSE(off.listen.tcp.has_value());

  // A listen mapping with only "doh" gives only that listener.
  DnsConfig doh = convert_ok("dns: {listen: {doh: {addr: '127.0.0.1:8443'}}}");
  EXPECT_FALSE(doh.listen.udp || doh.listen.tcp || doh.listen.dot || doh.listen.doh3);
  ASSERT_TRUE(doh.listen.doh.has_value());
  EXPECT_FALSE(doh.listen.doh->ca_cert || doh.listen.doh->ca_key || doh.listen.doh->hostname);
}

TEST(DnsConfigConversion, HostsTable) {
  DnsConfigInputs inputs;
  inputs.hosts = {{"nas.lan", "10.0.0.9"}};
  EXPECT_EQ(convert_ok("dns: {use-hosts: false}", inputs).hosts, (DnsHosts{{"localhost", ip("127.0.0.1")}}));
  EXPECT_EQ(convert_ok("dns: {}", inputs).hosts,
            (DnsHosts{{"localhost", ip("127.0.0.1")}, {"nas.lan", ip("10.0.0.9")}}));
  // A later insert of the same name replaces the address.
  inputs.hosts = {{"localhost", "::1"}};
  EXPECT_EQ(convert_ok("dns: {}", inputs).hosts, (DnsHosts{{"localhost", ip("::1")}}));
  // An address that does not parse leaves no table at all, and no error.
  inputs.hosts = {{"nas.lan", "10.0.0.9"}, {"bad.lan", "10.0.0"}};
  EXPECT_FALSE(convert_ok("dns: {}", inputs).hosts.has_value());
  EXPECT_FALSE(build_hosts(inputs.hosts).has_value());
}

TEST(DnsConfigConversion, FallbackFilterNetworksThatDoNotParse) {
  DnsConfig c = convert_ok("dns: {fallback-filter: {ipcidr: [10.0.0.0/8, 10.0.0.1], geoip: false}}");
  EXPECT_FALSE(c.fallback_filter.ipcidr.has_value());
  EXPECT_FALSE(c.fallback_filter.geoip);
  std::vector<std::string> bad{"10.0.0.0/8", "nope"};
  auto r = parse_cidr_list(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidConfig);
}

TEST(DnsConfigConversion, FakeIpRange) {
  // Normal mode takes any network; the pool is not built from it.
  EXPECT_EQ(convert_ok("dns: {fake-ip-range: 'fd00::/8'}").fake_ip_range, net("fd00::/8"));
  EXPECT_EQ(convert_ok("dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.1/30}").fake_ip_range, net("10.0.0.1/30"));
  // Fake-IP mode needs an IPv4 range the pool's arithmetic stays inside.
  for (const char* range : {"fd00::/8", "10.0.0.1/31", "10.0.0.1/32", "0.0.0.0/0"}) {
    auto r = convert(std::string("dns: {enhanced-mode: fake-ip, fake-ip-range: '") + range + "'}");
    ASSERT_FALSE(r.has_value()) << range;
    EXPECT_EQ(r.error().text(),
              std::string("fake-ip-range must be an IPv4 network with a prefix length from 1 to 30 in fake-ip mode: ") +
                  range);
  }
}

TEST(DnsListenAddress, Forms) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {":53", "0.0.0.0:53"},
      {"127.0.0.1:53", "127.0.0.1:53"},
      {"[::]:5353", "[::]:5353"},
      {"[::1]:053", "[::1]:53"},
      {"::1:53", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"localhost:53", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"[127.0.0.1]:53", std::nullopt},
      {"", std::nullopt},
      {" :53", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_dns_listen_addr(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->to_string(), *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), std::string("invalid dns listen address: ") + c.text);
    }
  }
}

TEST(DomainKey, Rules) {
  for (const char* good : {"example.com", "+.example.com", "*.lan", ".example.com", "localhost"}) {
    EXPECT_TRUE(is_valid_domain_key(good)) << good;
  }
  for (const char* bad : {"", "example.com.", "a..b", "."}) EXPECT_FALSE(is_valid_domain_key(bad)) << bad;
}

}  // namespace
}  // namespace vexo::engine::config
