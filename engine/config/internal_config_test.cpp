#include "engine/config/internal_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/config/load_config.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;

std::expected<InternalConfig, EngineError> convert(std::string_view yaml) {
  return load_config(ConfigText{std::string(yaml)});
}

InternalConfig convert_ok(std::string_view yaml) {
  auto c = convert(yaml);
  EXPECT_TRUE(c) << yaml << "\n" << c.error().display();
  return c ? std::move(*c) : InternalConfig{};
}


std::string ss(std::string_view name) {
  return fmt::format("{{name: {}, type: ss, server: s.test, port: 8388, cipher: aes-128-gcm, password: pw}}", name);
}

TEST(ConvertConfig, EmptyDocumentHasOnlyTheBuiltIns) {
  // Converted from the parsed document: loaded as a text, a document that
  // sets nothing is refused before its conversion.
  auto parsed = parse_config_yaml("");
  ASSERT_TRUE(parsed) << parsed.error().display();
  auto converted = load_config(std::move(*parsed));
  ASSERT_TRUE(converted) << converted.error().display();
  InternalConfig c = std::move(*converted);
  EXPECT_TRUE(c.rules.empty());
  ASSERT_EQ(c.proxies.size(), 2u);
  EXPECT_EQ(c.proxies[0].name(), "DIRECT");
  EXPECT_EQ(c.proxies[1].type(), "reject");
  EXPECT_EQ(c.proxy_names, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(c.listeners.empty());
  EXPECT_TRUE(c.sniffing);
  EXPECT_TRUE(c.store_selected);
  EXPECT_TRUE(c.store_smart_stats);
  EXPECT_FALSE(c.tun.enable);
  EXPECT_TRUE(c.tun.device_id.empty());
  EXPECT_FALSE(c.tun.dns_hijack);
}

TEST(ConvertConfig, DialerChainsWithoutALoopLoad) {
  // a dials through b, b through a group name the proxies do not hold.
  InternalConfig c = convert_ok(
      "proxies: [{name: a, type: socks5, server: h, port: 1, dialer-proxy: b},"
      " {name: b, type: socks5, server: h, port: 1, dialer-proxy: g}]\n"
      "proxy-groups: [{name: g, type: select, proxies: [DIRECT]}]");
  ASSERT_NE(c.find_proxy("a"), nullptr);
  EXPECT_EQ(c.find_proxy("a")->dialer_proxy(), "b");
}

// The first failing step names itself; texts as the user sees them.
TEST(ConvertConfig, BrokenConfigurationsAndTheirTexts) {
  struct Case {
    std::string yaml;
    std::string error;  // whole display text, or a part of it when `part`
    bool part = false;
  };
  const Case cases[] = {
      {"rules: [\"MATCHDIRECT\"]", "invalid config: invalid config: invalid rule line: MATCHDIRECT"},
      {"proxies: [" + ss("DIRECT") + "]", "invalid config: duplicated proxy name: DIRECT"},
      {"proxies: [" + ss("REJECT") + "]", "invalid config: duplicated proxy name: REJECT"},
      {"proxies: [" + ss("a") + ", " + ss("a") + "]", "invalid config: duplicated proxy name: a"},
      {"rules: [\"MATCH,NOPE\"]", "invalid config: proxy `NOPE` referenced in a rule was not found"},
      {"proxy-providers: {pp: {type: file, path: p.yaml, health-check: {enable: false, url: u, interval: 0}}}\n"
       "rules: [\"MATCH,pp\"]",
       "invalid config: proxy `pp` referenced in a rule was not found"},
      {"tun: {}", "enable", true},
      {"tun: {enable: true, gateway: 198.18.0.1}", "invalid config: parse tun gateway: invalid IP address syntax"},
      {"tun: {enable: true, gateway-v6: 10.0.0.1/8}",
       "invalid config: parse tun gateway_v6: invalid IP address syntax"},
      {"tun: {enable: true, routes: [1.0.0.0/8, nope]}", "invalid config: parse tun routes: invalid IP address syntax"},
      {"skip-auth-prefixes: [10.0.0.0/8, bad]", "invalid config: skip-auth-prefixes: bad: invalid IP address syntax"},
      {"external-ui: /srv/ui",
       "invalid config: external-ui must be relative to the working directory, got the "
       "absolute path /srv/ui"},
      {"proxy-groups: [{type: select, proxies: [DIRECT]}]", "invalid config: proxy group name missing"},
      {"proxies: [{type: ss}]", "invalid config: missing field `name` in outbound proxy protocol"},
      // A proxy that dials through itself would keep its own handler alive.
      {"proxies: [{name: a, type: socks5, server: h, port: 1, dialer-proxy: a}]",
       "invalid config: dialer-proxy loop: a -> a"},
      {"proxies: [{name: a, type: socks5, server: h, port: 1, dialer-proxy: b},"
       " {name: b, type: socks5, server: h, port: 1, connect-via: c},"
       " {name: c, type: socks5, server: h, port: 1, dialer-proxy: a}]",
       "invalid config: dialer-proxy loop: a -> b -> c -> a"},
      {"listeners: [{type: http, port: 1}]", "invalid config: missing field `name` in inbound listener"},
      {"authentication: [\"alone\"]", "has no password", true},
      {"listeners: [{name: a, type: anytls, listen: 127.0.0.1, port: 443, password: p, users: [{name: u1, password: x}, "
       "{name: u2, password: x}]}]",
       "invalid config: anytls inbound 'a': duplicate user password"},
  };
  for (const auto& c : cases) {
    auto r = convert(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    if (c.part) {
      EXPECT_THAT(r.error().display(), HasSubstr(c.error)) << c.yaml;
    } else {
      EXPECT_EQ(r.error().display(), c.error) << c.yaml;
    }
  }
}

TEST(ConvertConfig, TunDefaultsSoMarkAndDnsHijack) {
  InternalConfig c = convert_ok("routing-mark: 7\ntun: {enable: true, dns-hijack: []}");
  EXPECT_TRUE(c.tun.enable);
  EXPECT_EQ(c.tun.gateway.to_string(), "198.18.0.1/24");
  EXPECT_EQ(c.tun.so_mark, 7u);
  EXPECT_TRUE(c.tun.dns_hijack);
  EXPECT_FALSE(convert_ok("tun: {enable: true, dns-hijack: false}").tun.dns_hijack);
  EXPECT_EQ(convert_ok("routing-mark: 7\ntun: {enable: true, so-mark: 9}").tun.so_mark, 9u);
}

TEST(ConvertConfig, GroupsOfOneNameReplaceAndNamesKeepOrder) {
  InternalConfig c = convert_ok("proxies: [" + ss("a") +
                                "]\n"
                                "proxy-groups:\n"
                                "  - {name: g, type: select, proxies: [a]}\n"
                                "  - {name: g, type: select, proxies: [DIRECT]}\n"
                                "rules: [\"DOMAIN-SUFFIX,a.test,g\", \"MATCH,a\"]");
  EXPECT_EQ(c.proxy_names, (std::vector<std::string>{"DIRECT", "REJECT", "a", "g", "g"}));
  ASSERT_EQ(c.proxy_groups.size(), 1u);
  EXPECT_EQ(std::get<OutboundGroupSelect>(c.proxy_groups.at("g")).proxies,
            (std::optional<std::vector<std::string>>{{"DIRECT"}}));
  EXPECT_EQ(c.rules.size(), 2u);
}

TEST(ConvertConfig, ListenersFromPortsAndDuplicates) {
  log::CaptureSink logs;
  InternalConfig c = convert_ok(
      "port: 7890\nsocks-port: 7891\nmixed-port: 7892\nbind-address: '*'\nipv6: true\n"
      "listeners:\n"
      "  - {name: HTTP-IN, type: http, port: 7890, listen: '::'}\n"
      "  - {name: other, type: http, port: 7890, listen: '::'}\n"
      "  - {name: ss1, type: shadowsocks, listen: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p, users: []}\n"
      "  - {name: ss1, type: shadowsocks, listen: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p, "
      "users: [{name: u, password: q}]}\n");
  EXPECT_TRUE(logs.contains("Duplicate HTTP inbound listener found: 7890"));
  bool dropped_ss = false;
  for (const auto& e : logs.events()) dropped_ss |= e.message.starts_with("Duplicate inbound listener found: ");
  EXPECT_TRUE(dropped_ss);
  // HTTP-IN (from the list), "other", ss1, SOCKS-IN, MIXED-IN.
  ASSERT_EQ(c.listeners.size(), 5u);
  EXPECT_EQ(c.general.bind_address, BindAddress::any_v6());
  EXPECT_EQ(c.listeners[3].common().name, "SOCKS-IN");
  EXPECT_EQ(c.listeners[3].common().listen, BindAddress::any_v6());
  // Passwords never reach the log.
  for (const auto& e : logs.events()) EXPECT_THAT(e.message, ::testing::Not(HasSubstr("password: p")));
}

TEST(ConvertConfig, LocalhostWithAllowLanWarns) {
  struct Case {
    const char* bind;
    bool warns;
  };
  for (auto [bind, warns] :
       {Case{"127.0.0.2", true}, Case{"::1", true}, Case{"::ffff:127.0.0.1", false}, Case{"192.0.2.1", false}}) {
    log::CaptureSink logs;
    convert_ok(fmt::format("allow-lan: true\nbind-address: '{}'", bind));
    EXPECT_EQ(logs.contains("allow-lan is set to true, but bind-address is set to localhost. This will not allow "
                            "any connections from the local network."),
              warns)
        << bind;
  }
}

TEST(ConvertConfig, UsersInterfaceAndProfile) {
  InternalConfig c = convert_ok(
      "authentication: ['u:p:q']\ninterface: 192.0.2.7\nprofile: {store-selected: false}\nsniffer: {enable: false}");
  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(c.users[0].name, "u");
  EXPECT_EQ(c.users[0].password, "p:q");
  ASSERT_TRUE(c.general.interface && c.general.interface->address);
  EXPECT_EQ(c.general.interface->address->to_string(), "192.0.2.7");
  EXPECT_EQ(convert_ok("interface: eth0").general.interface->name, "eth0");
  EXPECT_FALSE(c.store_selected);
  EXPECT_FALSE(c.sniffing);
}

// A subscription-sized configuration: several hundred proxies, groups,
// rule providers and DNS with a policy.
TEST(ConvertConfig, RealisticConfigurationConverts) {
  std::string yaml =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
      "  nameserver: [https://dns.example/dns-query, tls://1.1.1.1:853, 8.8.8.8]\n"
      "  nameserver-policy:\n    '+.corp.example': 10.0.0.53\n    'geosite:cn': 223.5.5.5\n"
      "tun: {enable: true, stack: system, dns-hijack: [any:53], auto-route: true}\n"
      "proxies:\n";
  std::string names;
  for (int i = 0; i < 400; ++i) {
    switch (i % 4) {
      case 0:
        yaml += fmt::format("  - {}\n", ss(fmt::format("ss-{}", i)));
        break;
      case 1:
        yaml += fmt::format(
            "  - {{name: tr-{}, type: trojan, server: t{}.test, port: 443, password: pw, sni: t.test}}\n", i, i);
        break;
      case 2:
        yaml += fmt::format(
            "  - {{name: vm-{}, type: vmess, server: v.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
            "alterId: 0, cipher: auto, network: ws, ws-opts: {{path: /ws}}}}\n",
            i);
        break;
      default:
        yaml += fmt::format(
            "  - {{name: vl-{}, type: vless, server: l.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
            "tls: true, servername: l.test, flow: xtls-rprx-vision}}\n",
            i);
    }
    const char* prefix[] = {"ss", "tr", "vm", "vl"};
    names += fmt::format("{}{}-{}", i ? ", " : "", prefix[i % 4], i);
  }
  yaml += "proxy-groups:\n";
  yaml += "  - {name: auto, type: url-test, proxies: [" + names +
          "], url: 'https://cp.test/generate_204', interval: 300}\n";
  yaml += "  - {name: fb, type: fallback, proxies: [auto, DIRECT], url: 'https://cp.test/', interval: '600'}\n";
  yaml += "  - {name: PROXY, type: select, proxies: [auto, fb, DIRECT]}\n";
  yaml +=
      "rule-providers:\n"
      "  ads: {type: http, behavior: domain, url: 'https://lists.test/ads.txt', format: text, interval: 86400}\n"
      "  local: {type: file, behavior: ipcidr, path: ./local.yaml}\n"
      "rules:\n  - RULE-SET,ads,REJECT\n  - DOMAIN-SUFFIX,corp.example,DIRECT\n  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
      "  - GEOIP,CN,DIRECT\n  - MATCH,PROXY\n";
  InternalConfig c = convert_ok(yaml);
  EXPECT_EQ(c.proxies.size(), 402u);
  EXPECT_EQ(c.proxy_names.size(), 405u);
  EXPECT_EQ(c.proxy_groups.size(), 3u);
  EXPECT_EQ(c.rule_providers.size(), 2u);
  EXPECT_EQ(c.rules.size(), 5u);
  EXPECT_TRUE(c.tun.dns_hijack);
  ASSERT_EQ(c.listeners.size(), 1u);
  EXPECT_EQ(c.listeners[0].common().name, "MIXED-IN");
  ASSERT_NE(c.find_proxy("vl-399"), nullptr);
}

}  // namespace
}  // namespace vexo::engine::config
