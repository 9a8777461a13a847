#include "engine/config/dns_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

DnsSection dns_ok(std::string_view text) {
  YamlValue v = section(text, "dns");
  auto dns = read_dns_section(v);
  EXPECT_TRUE(dns.has_value()) << text << ": " << (dns ? "" : dns.error().message);
  return dns ? std::move(*dns) : DnsSection{};
}

std::string dns_error(std::string_view text) {
  YamlValue v = section(text, "dns");
  auto dns = read_dns_section(v);
  EXPECT_FALSE(dns.has_value()) << text;
  return dns ? std::string() : dns.error().message;
}

void expect_defaults(const DnsSection& d, const std::string& context) {
  EXPECT_FALSE(d.enable) << context;
  EXPECT_FALSE(d.ipv6) << context;
  EXPECT_TRUE(d.use_hosts) << context;
  EXPECT_EQ(d.enhanced_mode, EnhancedMode::Normal) << context;
  EXPECT_EQ(d.fake_ip_range, "198.18.0.1/16") << context;
  EXPECT_EQ(d.default_nameserver, (Texts{"114.114.114.114", "8.8.8.8"})) << context;
  EXPECT_TRUE(d.nameserver.empty() && d.fallback.empty() && d.fake_ip_filter.empty() &&
              d.proxy_server_nameserver.empty() && d.rule_nameserver.empty())
      << context;
  EXPECT_TRUE(d.proxy_server_pins.empty() && d.nameserver_policy.empty()) << context;
  EXPECT_FALSE(d.listen.has_value()) << context;
  EXPECT_FALSE(d.edns_client_subnet.has_value()) << context;
  EXPECT_EQ(d.fallback_filter, FallbackFilter{}) << context;
  EXPECT_TRUE(d.fallback_filter.geoip) << context;
  EXPECT_EQ(d.fallback_filter.geoip_code, "CN") << context;
}

TEST(DnsSection, AbsentNullAndEmptyGiveTheDefaults) {
  for (const char* doc : {"other: 1", "dns: ~", "dns: {}", "dns: {future-key: [1, 2]}"}) {
    expect_defaults(dns_ok(doc), doc);
  }
  expect_defaults(DnsSection{}, "default-constructed");
}

TEST(DnsSection, AbsentKeysKeepTheirDefaultsOneByOne) {
  DnsSection d = dns_ok("dns: {enable: true}");
  EXPECT_TRUE(d.enable);
  EXPECT_TRUE(d.use_hosts);
  EXPECT_EQ(d.fake_ip_range, "198.18.0.1/16");
  EXPECT_EQ(d.default_nameserver.size(), 2u);

  // An explicitly empty list is kept, not replaced by the default.
  EXPECT_TRUE(dns_ok("dns: {default-nameserver: []}").default_nameserver.empty());

  // A filter that sets only "ipcidr" keeps the other filter defaults.
  DnsSection f = dns_ok("dns: {fallback-filter: {ipcidr: [240.0.0.0/4]}}");
  EXPECT_TRUE(f.fallback_filter.geoip);
  EXPECT_EQ(f.fallback_filter.geoip_code, "CN");
  EXPECT_EQ(f.fallback_filter.ipcidr, Texts{"240.0.0.0/4"});
  EXPECT_TRUE(f.fallback_filter.domain.empty());
  EXPECT_EQ(dns_ok("dns: {fallback-filter: ~}").fallback_filter, FallbackFilter{});
}

TEST(DnsSection, EveryKey) {
  DnsSection d = dns_ok(R"(
dns:
  enable: true
  ipv6: true
  use-hosts: false
  nameserver: [223.5.5.5, "tls://dns.example:853"]
  fallback: ["https://1.1.1.1/dns-query"]
  fallback-filter: {geoip: false, geoip-code: jp, ipcidr: [10.0.0.0/8], domain: [+.example]}
  listen: 127.0.0.1:1053
  enhanced-mode: redir-host
  fake-ip-range: 10.10.0.1/16
  fake-ip-filter: ["*.lan"]
  default-nameserver: [9.9.9.9]
  proxy-server-nameserver: [1.0.0.1]
  proxy-server-pins: {z.example: [1.2.3.4], a.example: []}
  rule-nameserver: [8.8.4.4]
  nameserver-policy: {z.example: 1.1.1.1, a.example: 8.8.8.8}
  edns-client-subnet: {ipv4: 1.2.3.0/24}
)");
  EXPECT_TRUE(d.enable && d.ipv6);
  EXPECT_FALSE(d.use_hosts);
  EXPECT_EQ(d.nameserver, (Texts{"223.5.5.5", "tls://dns.example:853"}));
  EXPECT_EQ(d.fallback, Texts{"https://1.1.1.1/dns-query"});
  EXPECT_EQ(d.fallback_filter, (FallbackFilter{false, "jp", {"10.0.0.0/8"}, {"+.example"}}));
  ASSERT_TRUE(d.listen && d.listen->text());
  EXPECT_EQ(*d.listen->text(), "127.0.0.1:1053");
  EXPECT_EQ(d.enhanced_mode, EnhancedMode::RedirHost);
  EXPECT_EQ(d.fake_ip_range, "10.10.0.1/16");
  EXPECT_EQ(d.fake_ip_filter, Texts{"*.lan"});
  EXPECT_EQ(d.default_nameserver, Texts{"9.9.9.9"});
  EXPECT_EQ(d.proxy_server_nameserver, Texts{"1.0.0.1"});
  // Mappings keep the document's order.
  ASSERT_EQ(d.proxy_server_pins.size(), 2u);
  EXPECT_EQ(d.proxy_server_pins[0].first, "z.example");
  EXPECT_EQ(d.proxy_server_pins[0].second, Texts{"1.2.3.4"});
  EXPECT_TRUE(d.proxy_server_pins[1].second.empty());
  EXPECT_EQ(d.rule_nameserver, Texts{"8.8.4.4"});
  ASSERT_EQ(d.nameserver_policy.size(), 2u);
  EXPECT_EQ(d.nameserver_policy[0], (std::pair<std::string, std::string>{"z.example", "1.1.1.1"}));
  EXPECT_EQ(d.nameserver_policy[1], (std::pair<std::string, std::string>{"a.example", "8.8.8.8"}));
  EXPECT_EQ(d.edns_client_subnet, (EdnsClientSubnet{"1.2.3.0/24", std::nullopt}));
}

TEST(DnsSection, EnhancedModeTexts) {
  EXPECT_EQ(dns_ok("dns: {enhanced-mode: normal}").enhanced_mode, EnhancedMode::Normal);
  EXPECT_EQ(dns_ok("dns: {enhanced-mode: fake-ip}").enhanced_mode, EnhancedMode::FakeIp);
  EXPECT_EQ(dns_ok("dns: {enhanced-mode: redir-host}").enhanced_mode, EnhancedMode::RedirHost);
  for (const char* mode : {"fakeip", "Fake-IP", "NORMAL", "''"}) {
    std::string error = dns_error(std::string("dns: {enhanced-mode: ") + mode + "}");
    EXPECT_THAT(error, HasSubstr("enhanced-mode")) << mode;
    EXPECT_THAT(error, HasSubstr("unknown variant")) << mode;
    EXPECT_THAT(error, HasSubstr("`normal`, `fake-ip`, `redir-host`")) << mode;
  }
  EXPECT_THAT(dns_error("dns: {enhanced-mode: 1}"), HasSubstr("enhanced-mode"));
  EXPECT_EQ(enhanced_mode_text(EnhancedMode::FakeIp), "fake-ip");
}

TEST(DnsSection, ListenForms) {
  DnsSection text = dns_ok("dns: {listen: ':53'}");
  ASSERT_TRUE(text.listen && text.listen->text());
  EXPECT_EQ(*text.listen->text(), ":53");

  DnsSection map = dns_ok("dns: {listen: {udp: 127.0.0.1:53, doh: {addr: 127.0.0.1:443}, tcp: 5}}");
  ASSERT_TRUE(map.listen && map.listen->entries());
  const DnsListenEntries& entries = *map.listen->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "udp");
  EXPECT_EQ(entries[1].first, "doh");
  EXPECT_TRUE(entries[1].second.is_mapping());
  // Values stay unread here.
  EXPECT_EQ(entries[2].first, "tcp");
  EXPECT_EQ(entries[2].second.scalar_type(), ScalarType::Int);

  for (const char* value : {"53", "[':53']", "true", "{53: x}"}) {
    std::string error = dns_error(std::string("dns: {listen: ") + value + "}");
    EXPECT_THAT(error, HasSubstr("listen")) << value;
    EXPECT_THAT(error, HasSubstr("DNSListen")) << value;
  }
  EXPECT_FALSE(dns_ok("dns: {listen: ~}").listen.has_value());
}

TEST(DnsSection, EdnsClientSubnetRecord) {
  DnsSection none = dns_ok("dns: {edns-client-subnet: {}}");
  ASSERT_TRUE(none.edns_client_subnet.has_value());
  EXPECT_FALSE(none.edns_client_subnet->ipv4 || none.edns_client_subnet->ipv6);
  EXPECT_FALSE(dns_ok("dns: {edns-client-subnet: ~}").edns_client_subnet.has_value());
  EXPECT_EQ(dns_ok("dns: {edns-client-subnet: {ipv6: '2001:db8::/56'}}").edns_client_subnet,
            (EdnsClientSubnet{std::nullopt, "2001:db8::/56"}));
  EXPECT_THAT(dns_error("dns: {edns-client-subnet: {ipv4: 5}}"), HasSubstr("ipv4"));
}

TEST(DnsSection, WrongForms) {
  struct Case {
    const char* doc;
    const char* names;
  };
  const Case cases[] = {
      {"dns: [true]", "DNS as a mapping"},
      {"dns: true", "DNS as a mapping"},
      {"dns: {enable: yes}", "enable"},
      {"dns: {nameserver: 8.8.8.8}", "nameserver"},
      {"dns: {nameserver: [8.8.8.8, 53]}", "nameserver[1]"},
      {"dns: {proxy-server-pins: {a.example: 1.2.3.4}}", "proxy-server-pins"},
      {"dns: {proxy-server-pins: [a.example]}", "proxy-server-pins"},
      {"dns: {nameserver-policy: {a.example: [1.1.1.1]}}", "nameserver-policy"},
      {"dns: {fake-ip-range: 198}", "fake-ip-range"},
      {"dns: {fallback-filter: [true]}", "fallback-filter"},
      {"dns: {fallback-filter: {geoip-code: 86}}", "geoip-code"},
  };
  for (const auto& c : cases) EXPECT_THAT(dns_error(c.doc), HasSubstr(c.names)) << c.doc;
  // The pins' failure names the entry too.
  EXPECT_THAT(dns_error("dns: {proxy-server-pins: {a.example: 1.2.3.4}}"), HasSubstr("a.example"));
}

}  // namespace
}  // namespace vexo::engine::config
