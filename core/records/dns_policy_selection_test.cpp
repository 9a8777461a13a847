/*
 * Runs the entry selectors over tables of YAML snippets and resolver texts. The cases sit mainly
 * at the borders: quoted against unquoted values, special against other URL schemes, and texts
 * that nearly are addresses.
 */
#include "core/records/dns_policy_selection.hpp"

#include <gtest/gtest.h>

namespace vexo::core::records {
namespace {

using engine::schema::parse_yaml;
using engine::schema::YamlValue;

// A snippet that does not parse is reported without ending the test, and an empty value is
// returned in its place so the other cases still run.
YamlValue yaml(std::string_view text) {
  auto value = parse_yaml(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : YamlValue{};
}

TEST(MatchRuleTarget, TakesTheSecondPieceOfAMatchRule) {
  struct Case {
    const char* yaml;
    std::optional<std::string> target;
  };
  // The inner quotes matter: YAML strips the outer spaces of an unquoted text, so the trimming
  // would go untested without them. The pair 53 and '53' reaches none by two ways: the first is a
  // number, the second a text whose first piece is not "MATCH".
  for (const auto& c : std::vector<Case>{
           {"MATCH,DIRECT", "DIRECT"},
           {"'  MATCH  ,  DIRECT  '", "DIRECT"},
           {"MATCH,Proxy Group", "Proxy Group"},
           {"MATCH,DIRECT,no-resolve", "DIRECT"},
           {"'MATCH,'", ""},
           {"'MATCH,  ,x'", ""},
           {"MATCH", std::nullopt},
           {"match,DIRECT", std::nullopt},
           {"DOMAIN,example.com,DIRECT", std::nullopt},
           {"MATCHES,DIRECT", std::nullopt},
           {"{MATCH: DIRECT}", std::nullopt},  // a mapping
           {"[MATCH, DIRECT]", std::nullopt},
           {"53", std::nullopt},  // a number
           {"null", std::nullopt},
           {"'53'", std::nullopt},
       }) {
    EXPECT_EQ(match_rule_target(yaml(c.yaml)), c.target) << c.yaml;
  }
}

TEST(IsPlainResolverAddress, AsksTheUrlsHostForAnAddress) {
  struct Case {
    const char* text;
    bool plain;
  };
  for (auto [text, plain] : std::initializer_list<Case>{
           {"192.0.2.53", true},  // udp://192.0.2.53: an opaque host in dotted decimal
           {"udp://192.0.2.53:53", true},
           {"tls://192.0.2.53:853", true},          // DNS over TLS
           {"https://192.0.2.53/dns-query", true},  // DNS over HTTPS: an IPv4 host
           {"quic://192.0.2.53", true},
           {"2001:db8::53", true},  // udp://[2001:db8::53]
           {"[2001:db8::53]:53", true},
           {"https://[2001:db8::53]/dns-query", true},
           {"tls://[2001:db8::53]:853", true},
           {"192.0.2.53#PROXY", true},  // the "#" part is the URL's fragment
           {"https://192.0.2.53/dns-query#h3=true", true},
           {"https://0x7f.1/dns-query", true},  // the IPv4 forms of special schemes
           {"https://010.0.2.53/dns-query", true},
           {"192.0.2.53:53", false},  // read as the IPv6 host [192.0.2.53:53]
           {"https://dns.example/dns-query", false},
           {"tls://dns.example", false},
           {"dns.example", false},
           {"", false},
           {"010.0.2.53", false},  // an opaque host with a leading zero
           {"tls://0x7f.0.0.1", false},
           {"udp://192.0.2.256", false},
           {"dhcp://system", false},
           {"system", false},
           {"udp://", false},  // an empty host
           {"https://", false},
           {"tls://192.0.2.53:99999", false},  // a port past 65535 does not parse
           {"tls://192.0.2.53:5x", false},
           {"https://256.0.0.1/", false},
           {"fe80::1%eth0", false},
           {"[2001:db8::53", false},
           {" 192.0.2.53", false},      // a space in the host
           {"1a://192.0.2.53", false},  // no scheme
       }) {
    EXPECT_EQ(is_plain_resolver_address(text), plain) << text;
  }
}

TEST(PlainResolverEntry, GivesTheTextUnchanged) {
  EXPECT_EQ(plain_resolver_entry(yaml("tls://192.0.2.53:853")), "tls://192.0.2.53:853");
  EXPECT_EQ(plain_resolver_entry(yaml("'2001:db8::53'")), "2001:db8::53");
  // The value is built directly, since YAML parsing would drop the trailing tab. The URL parser
  // removes tabs, so the address test passes, and the result must still carry the tab.
  EXPECT_EQ(plain_resolver_entry(YamlValue::text("192.0.2.53\t")), "192.0.2.53\t");  // not trimmed
  EXPECT_EQ(plain_resolver_entry(yaml("https://dns.example/dns-query")), std::nullopt);
  EXPECT_EQ(plain_resolver_entry(yaml("{url: 192.0.2.53}")), std::nullopt);
  // Without quotes 1.5 is a YAML number, so it is refused by its type before the URL parser sees
  // it.
  EXPECT_EQ(plain_resolver_entry(yaml("1.5")), std::nullopt);  // a number, not a text
}

TEST(ProxyServerHostName, TakesServersGivenByName) {
  struct Case {
    const char* yaml;
    std::optional<std::string> name;
  };
  // A server is refused as an address when the whole trimmed text parses as one. Brackets or a
  // port break that parse, so "[2001:db8::1]" and "proxy.example:443" come back as names, port and
  // brackets included. 8080, [a] and null are refused earlier, for not being texts.
  for (const auto& c : std::vector<Case>{
           {"{server: proxy.example, port: 443}", "proxy.example"},
           {"{server: '  proxy.example  '}", "proxy.example"},
           {"{server: '[2001:db8::1]'}", "[2001:db8::1]"},  // brackets are not an address here
           {"{server: 'proxy.example:443'}", "proxy.example:443"},
           {"{server: 192.0.2.1}", std::nullopt},
           {"{server: ' 192.0.2.1 '}", std::nullopt},
           {"{server: '2001:db8::1'}", std::nullopt},
           {"{server: '::ffff:192.0.2.1'}", std::nullopt},
           {"{server: '   '}", std::nullopt},
           {"{server: ''}", std::nullopt},
           {"{server: 8080}", std::nullopt},
           {"{server: [a]}", std::nullopt},
           {"{server: null}", std::nullopt},
           {"{name: x}", std::nullopt},
           {"proxy.example", std::nullopt},
       }) {
    EXPECT_EQ(proxy_server_host_name(yaml(c.yaml)), c.name) << c.yaml;
  }
}

}  // namespace
}  // namespace vexo::core::records
