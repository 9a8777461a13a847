/*
 * Checks the "dns" mapping in three ways: as exact YAML text, as lists read back under one key,
 * and as the settings load_config makes of it. Small builders at the top make presets, user
 * servers and a surrounding configuration, so a test states just the lists that matter to it. The
 * first tests fix the key order, and the next ones which server list wins and which servers are
 * left out. Later tests cover the country code, the corporate section, the host of a server entry
 * and the readers of a written configuration. The last test joins the steps: build a section, put
 * it in a configuration, write it, load it.
 */
#include "core/preset/preset_dns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/adapter_support.hpp"
#include "engine/config/load_config.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::preset {
namespace {

using Strings = std::vector<std::string>;
using records::DefaultDns;
using records::DirectMode;

// A failed write is reported by EXPECT, which doesn't stop the test, so an empty string is
// returned instead of reading a value that isn't there. The caller's own comparison then fails as
// well.
std::string yaml_of(const YamlValue& value) {
  auto text = engine::schema::write_yaml(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

// Like yaml_of, it reports a parse failure and carries on, here with a default value in place of
// the document.
YamlValue yaml(std::string_view text) {
  auto value = engine::schema::parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : YamlValue{};
}

// A small engine configuration around a "dns" mapping: the proxied servers
// go through the group "PROXY".
YamlValue config_with_dns(YamlValue dns) {
  YamlValue config = yaml("proxy-groups:\n- {name: PROXY, type: select, proxies: [DIRECT]}\nrules:\n- MATCH,PROXY\n");
  // Appended straight to the entries, with no search for an existing key. The text above must
  // therefore never gain a "dns" key of its own, or the mapping would hold two.
  config.entries().push_back({YamlValue::text("dns"), std::move(dns)});
  return config;
}

// The lines of the six keys every section starts with.
std::string defaults_yaml(std::string_view filter_block = "fake-ip-filter: []\n") {
  // The filter block has to end with a newline, because callers append the next key directly after
  // it.
  return "enable: true\nlisten: 127.0.0.1:0\nipv6: false\nenhanced-mode: fake-ip\nfake-ip-range: 198.18.0.1/16\n" +
         std::string(filter_block);
}

// The rules and the flag default to "none" and "off", so a test that leaves them out expects the
// country code RU and no "rule-nameserver" key.
PresetRecord preset_with(Strings direct, Strings remote, std::vector<PresetRule> rules = {},
                         bool resolve_unmatched = false) {
  PresetRecord preset;
  preset.name = "test";
  preset.dns.direct = std::move(direct);
  preset.dns.remote = std::move(remote);
  preset.rules = std::move(rules);
  preset.resolve_unmatched = resolve_unmatched;
  return preset;
}

DefaultDns user_dns(Strings direct, Strings remote) {
  // The mode is Custom even when both lists are empty. Cases with an empty list thus show that the
  // built-in servers step in despite that choice.
  return DefaultDns{DirectMode::Custom, std::move(direct), std::move(remote)};
}

// The values under `key` of a section, as texts.
Strings texts_under(const YamlValue& dns, std::string_view key) {
  Strings out;
  const YamlValue* list = dns.find(key);
  // A missing key and an empty list both come back empty. Tests that care about the key being
  // absent ask find() for a null pointer instead.
  if (list == nullptr) return out;
  for (const auto& item : list->items()) out.push_back(item.scalar_text());
  return out;
}

// Whole texts are compared, so a moved key or a dropped "fake-ip-filter: []" fails too. In the
// second case '*.lan' is quoted because a plain YAML scalar can't begin with "*", which marks an
// alias; "+.stun.*" needs no quotes.
TEST(DnsDefaults, SixKeysInOrder) {
  EXPECT_EQ(yaml_of(dns_defaults({})), defaults_yaml());
  const Strings filter{"*.lan", "+.stun.*"};
  EXPECT_EQ(yaml_of(dns_defaults(filter)), defaults_yaml("fake-ip-filter:\n- '*.lan'\n- +.stun.*\n"));
}

TEST(PresetDnsSection, KeysInOrder) {
  const Strings ns{"77.88.8.8"};
  const Strings fallback{"1.1.1.1", "tls://dns.example#keep"};
  const Strings rule_ns{"9.9.9.9#proxy=PROXY"};
  EXPECT_EQ(yaml_of(preset_dns_section(ns, fallback, "KZ", "PROXY", {}, rule_ns)),
            defaults_yaml() +
                "nameserver:\n- 77.88.8.8\nfallback:\n- 1.1.1.1#proxy=PROXY\n- tls://dns.example#keep\n"
                "fallback-filter:\n  geoip: true\n  geoip-code: KZ\nrule-nameserver:\n- 9.9.9.9#proxy=PROXY\n"
                "proxy-server-nameserver:\n- 77.88.8.8\n");
  // Without a proxy: no fallback, its filter or rule name servers.
  EXPECT_EQ(yaml_of(preset_dns_section(ns, fallback, "KZ", std::nullopt, {}, rule_ns)),
            defaults_yaml() + "nameserver:\n- 77.88.8.8\nproxy-server-nameserver:\n- 77.88.8.8\n");
  // With a proxy and no rule name servers.
  EXPECT_EQ(yaml_of(preset_dns_section(ns, {}, "RU", "out", {})),
            defaults_yaml() +
                "nameserver:\n- 77.88.8.8\nfallback: []\nfallback-filter:\n  geoip: true\n  geoip-code: RU\n"
                "proxy-server-nameserver:\n- 77.88.8.8\n");
}

TEST(BuildPresetDns, UserRemoteOnly) {
  // No servers of the preset's own and the user's remote servers only: the
  // built-in direct servers resolve, the user's remote ones are the fallback.
  const YamlValue dns = build_preset_dns(preset_with({}, {}), {}, user_dns({}, {"8.8.4.4", "1.0.0.1"}));
  EXPECT_EQ(yaml_of(dns), defaults_yaml() +
                              "nameserver:\n- 77.88.8.8\n- 77.88.8.1\n"
                              "fallback:\n- 8.8.4.4#proxy=PROXY\n- 1.0.0.1#proxy=PROXY\n"
                              "fallback-filter:\n  geoip: true\n  geoip-code: RU\n"
                              "proxy-server-nameserver:\n- 77.88.8.8\n- 77.88.8.1\n");
  // Ties the addresses spelled out above to the built-in list, so a change to that list shows up
  // here as well.
  EXPECT_EQ(texts_under(dns, "nameserver"), records::builtin_direct_dns());
  EXPECT_EQ(dns.find("rule-nameserver"), nullptr);
}

TEST(BuildPresetDns, ListsChosenInOrder) {
  const DefaultDns user = user_dns({"10.0.0.53"}, {"10.9.9.9"});
  // The preset's own lists win.
  YamlValue dns = build_preset_dns(preset_with({"192.0.2.53"}, {"198.51.100.1"}), {}, user);
  EXPECT_EQ(texts_under(dns, "nameserver"), Strings{"192.0.2.53"});
  EXPECT_EQ(texts_under(dns, "fallback"), Strings{"198.51.100.1#proxy=PROXY"});
  EXPECT_EQ(texts_under(dns, "proxy-server-nameserver"), Strings{"192.0.2.53"});
  // Then the user's.
  dns = build_preset_dns(preset_with({}, {}), {}, user);
  EXPECT_EQ(texts_under(dns, "nameserver"), Strings{"10.0.0.53"});
  EXPECT_EQ(texts_under(dns, "fallback"), Strings{"10.9.9.9#proxy=PROXY"});
  // Then the built-in ones.
  dns = build_preset_dns(preset_with({}, {}), {}, user_dns({}, {}));
  EXPECT_EQ(texts_under(dns, "nameserver"), records::builtin_direct_dns());
  Strings routed;
  // Expects the suffix on every built-in server, which holds just as long as none of them carries
  // a "#" part of its own.
  for (const auto& server : records::default_remote_dns()) routed.push_back(server + "#proxy=PROXY");
  EXPECT_EQ(texts_under(dns, "fallback"), routed);
  // The filter list is the caller's.
  dns = build_preset_dns(preset_with({}, {}), Strings{"*.lan"}, user);
  EXPECT_EQ(texts_under(dns, "fake-ip-filter"), Strings{"*.lan"});
}

TEST(BuildPresetDns, ServerWithItsOwnOptionsKeepsThem) {
  const Strings remote{"https://dns.example/dns-query#h3=true", "1.1.1.1"};
  const YamlValue dns = build_preset_dns(preset_with({"77.88.8.8"}, remote, {}, true), {}, user_dns({}, {}));
  EXPECT_EQ(texts_under(dns, "fallback"), (Strings{"https://dns.example/dns-query#h3=true", "1.1.1.1#proxy=PROXY"}));
  EXPECT_EQ(texts_under(dns, "rule-nameserver"),
            (Strings{"https://dns.example/dns-query#h3=true", "1.1.1.1#proxy=PROXY"}));
}

// Candidates are tried list by list: the preset's remote servers, the user's, then the built-in
// ones. Servers on a name server's host drop out, and the first list with any left is used alone,
// without topping up from the next.
TEST(BuildPresetDns, RuleNameServersAvoidTheNameServerHosts) {
  Strings builtin_routed;
  for (const auto& server : records::default_remote_dns()) builtin_routed.push_back(server + "#proxy=PROXY");
  struct Case {
    const char* name;
    PresetRecord preset;
    DefaultDns user;
    Strings rule_nameservers;
  };
  const Case cases[] = {
      {"fallback servers on other hosts",
       preset_with({"10.0.0.53"}, {"tls://10.0.0.53:853", "9.9.9.9"}, {}, true),
       user_dns({}, {}),
       {"9.9.9.9#proxy=PROXY"}},
      {"remote servers all on the name-server hosts: the user's remote",
       preset_with({"10.0.0.53", "[2001:db8::53]:53"}, {"udp://10.0.0.53", "https://[2001:DB8::53]/dns-query"}, {},
                   true),
       user_dns({}, {"8.8.4.4", "10.0.0.53:5353"}),
       {"8.8.4.4#proxy=PROXY"}},
      {"the user's remote on those hosts too: the built-in remote",
       preset_with({"10.0.0.53"}, {"10.0.0.53#x=1"}, {}, true), user_dns({}, {"10.0.0.53"}), builtin_routed},
      {"every candidate on the name-server hosts: every built-in remote, unchecked",
       preset_with(records::default_remote_dns(), {"1.1.1.1"}, {}, true), user_dns({}, {}), builtin_routed},
      {"servers without a host are skipped",
       preset_with({"https://"}, {"https://", "#x"}, {}, true),
       user_dns({}, {"tls://Dns.Example."}),
       {"tls://Dns.Example.#proxy=PROXY"}},
  };
  for (const Case& c : cases) {
    const YamlValue dns = build_preset_dns(c.preset, {}, c.user);
    EXPECT_EQ(texts_under(dns, "rule-nameserver"), c.rule_nameservers) << c.name;
    // The key stands between the fallback filter and the proxy-server name servers.
    const auto& entries = dns.entries();
    // Six default keys, then "nameserver", "fallback", "fallback-filter", "rule-nameserver" and
    // "proxy-server-nameserver" make 11, which puts the key at index 9. The assertion must come
    // first, since indexing a shorter list would be undefined.
    ASSERT_EQ(entries.size(), 11u) << c.name;
    EXPECT_EQ(entries[9].key.scalar_text(), "rule-nameserver") << c.name;
  }
  // Off: no key at all.
  PresetRecord off = cases[0].preset;
  // Nothing but the flag differs from the first case, which did yield a server, so the missing key
  // is due to the flag alone.
  off.resolve_unmatched = false;
  EXPECT_EQ(build_preset_dns(off, {}, user_dns({}, {})).find("rule-nameserver"), nullptr);
}

TEST(FallbackGeoipCode, FirstDirectTwoLetterCode) {
  using records::RuleAction;
  struct Case {
    const char* name;
    std::vector<PresetRule> rules;
    std::string code;
  };
  // A rule that doesn't qualify is passed over and the search goes on: "geoip:kaz" has three
  // letters, so "geoip:Uz" after it gives UZ. Blanks are trimmed around the entry and also after
  // the colon, so "  geoip: kz " gives KZ.
  const Case cases[] = {
      {"none", {}, "RU"},
      {"direct kz", {{"geosite:ads", RuleAction::Block}, {"geoip:kz", RuleAction::Direct}}, "KZ"},
      {"proxied geoip does not count",
       {{"geoip:us", RuleAction::Proxy}, {"geoip:de", RuleAction::Block}, {"geoip:by", RuleAction::Direct}},
       "BY"},
      {"only a proxied geoip", {{"geoip:us", RuleAction::Proxy}}, "RU"},
      {"three letters skipped", {{"geoip:kaz", RuleAction::Direct}, {"geoip:Uz", RuleAction::Direct}}, "UZ"},
      {"trimmed", {{"  geoip: kz ", RuleAction::Direct}}, "KZ"},
      {"prefix case is exact", {{"GEOIP:kz", RuleAction::Direct}}, "RU"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_geoip_code(c.rules), c.code) << c.name;

  // The same code has to reach the section built from a preset, not just the helper's result.
  const YamlValue dns = build_preset_dns(preset_with({}, {}, {{"geoip:kz", RuleAction::Direct}}), {}, DefaultDns{});
  const YamlValue* filter = dns.find("fallback-filter");
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(yaml_of(*filter), "geoip: true\ngeoip-code: KZ\n");
}

TEST(CorporateDnsSection, DirectServersOnly) {
  const std::string builtin =
      "nameserver:\n- 77.88.8.8\n- 77.88.8.1\nproxy-server-nameserver:\n- 77.88.8.8\n- 77.88.8.1\n";
  struct Case {
    const char* name;
    Strings servers;
    std::string tail;
  };
  // A server is left out when the part after "#" is a bare word, is empty, or has "proxy=" among
  // its "&"-joined pairs, even in second place as in "#a=1&proxy=x". When none remain, the
  // built-in direct servers take over.
  const Case cases[] = {
      {"no servers", {}, builtin},
      {"only servers through a proxy",
       {"10.1.1.1#corp", "10.1.1.2#proxy=corp", "10.1.1.3#a=1&proxy=x", "10.1.1.4#"},
       builtin},
      {"options without a proxy are kept, in order",
       {"10.1.1.1#proxy=corp", "10.2.2.2#interface=eth0&skip-cert-verify=true", "tls://10.3.3.3:853"},
       "nameserver:\n- 10.2.2.2#interface=eth0&skip-cert-verify=true\n- tls://10.3.3.3:853\n"
       "proxy-server-nameserver:\n- 10.2.2.2#interface=eth0&skip-cert-verify=true\n- tls://10.3.3.3:853\n"},
  };
  for (const Case& c : cases) {
    const YamlValue dns = corporate_dns_section(c.servers);
    EXPECT_EQ(yaml_of(dns), defaults_yaml() + c.tail) << c.name;
    EXPECT_EQ(dns.find("fallback"), nullptr) << c.name;
  }
}

// Different spellings of a host must give one result: names in lower case, IPv6 addresses without
// brackets and in their short form, so "[2001:DB8:0::53]:853" and "2001:db8::53" agree. In the
// unbracketed address the last ":53" belongs to the address and isn't cut off as a port.
TEST(DnsServerHost, TheHostOfAServer) {
  EXPECT_EQ(records::dns_entry_host("https://DNS.Example.com/dns-query"), "dns.example.com");
  EXPECT_EQ(records::dns_entry_host("[2001:DB8:0::53]:853"), "2001:db8::53");
  EXPECT_EQ(records::dns_entry_host("2001:db8::53"), "2001:db8::53");
  EXPECT_EQ(records::dns_entry_host("dns.example:5353"), "dns.example");
  EXPECT_EQ(records::dns_entry_host("https://"), std::nullopt);
}

TEST(ConfigReaders, FirstItemName) {
  const YamlValue config = yaml(R"(
proxy-groups:
- {type: select}
- {name: 7}
- {name: "Auto"}
- {name: Later}
proxies: []
)");
  // The first group has no name and the second one's is the number 7, not text, so both are
  // skipped and "Auto" is found.
  EXPECT_EQ(first_item_name(config, "proxy-groups"), "Auto");
  EXPECT_EQ(first_item_name(config, "proxies"), std::nullopt);
  EXPECT_EQ(first_item_name(config, "rules"), std::nullopt);
  // A mapping where a list is expected, and below it a document whose root is a list, give no name
  // rather than an error.
  EXPECT_EQ(first_item_name(yaml("proxy-groups: {name: x}"), "proxy-groups"), std::nullopt);
  EXPECT_EQ(first_item_name(yaml("- a"), "proxy-groups"), std::nullopt);
}

TEST(ConfigReaders, DnsAndIpv6Flags) {
  struct Case {
    const char* text;
    bool dns;
    bool ipv6;
  };
  // The IPv6 answer needs both flags but not "enable": the fourth case has the resolver off and
  // IPv6 still on. A quoted 'true' is text in YAML, not a boolean, so it doesn't count.
  const Case cases[] = {
      {"dns: {enable: true, ipv6: true}\nipv6: true", true, true},
      {"dns: {enable: true, ipv6: false}\nipv6: true", true, false},
      {"dns: {enable: true, ipv6: true}", true, false},
      {"dns: {enable: false, ipv6: true}\nipv6: true", false, true},
      {"dns: {enable: 'true'}", false, false},
      {"ipv6: true", false, false},
      {"dns: [enable]\nipv6: true", false, false},
      {"rules: []", false, false},
  };
  for (const Case& c : cases) {
    const YamlValue config = yaml(c.text);
    EXPECT_EQ(dns_enabled(config), c.dns) << c.text;
    EXPECT_EQ(ipv6_enabled(config), c.ipv6) << c.text;
  }
  const YamlValue written = config_with_dns(build_preset_dns(preset_with({}, {}), {}, DefaultDns{}));
  EXPECT_TRUE(dns_enabled(written));
  // False on two counts: the section writes "ipv6: false", and the configuration around it has no
  // top-level "ipv6".
  EXPECT_FALSE(ipv6_enabled(written));
}

TEST(BuildPresetDns, TheEngineLoadsTheSection) {
  const PresetRecord preset = preset_with({"192.0.2.53", "tls://dns.example:853"},
                                          {"https://dns.example/dns-query#h3=true", "1.1.1.1"},
                                          {{"geoip:kz", records::RuleAction::Direct}}, true);
  // From here the check goes through the engine's own loader, so a key or server form it doesn't
  // accept fails even if the written text looks as intended.
  const std::string text = yaml_of(config_with_dns(build_preset_dns(preset, Strings{"*.lan"}, DefaultDns{})));
  auto loaded = engine::config::load_config(engine::config::ConfigText{text});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display() << "\n" << text;
  const engine::config::DnsConfig& dns = loaded->dns;
  EXPECT_TRUE(dns.enable);
  EXPECT_FALSE(dns.ipv6);
  EXPECT_EQ(dns.enhanced_mode, engine::config::EnhancedMode::FakeIp);
  EXPECT_EQ(dns.fake_ip_filter, Strings{"*.lan"});
  // The sizes are asserted before the lists are indexed, here and below, because going on with a
  // shorter list would read past its end.
  ASSERT_EQ(dns.nameservers.size(), 2u);
  EXPECT_EQ(dns.nameservers[1].net, engine::config::DnsNetMode::DoT);
  EXPECT_EQ(dns.nameservers[0].proxy, std::nullopt);
  ASSERT_EQ(dns.fallback.size(), 2u);
  EXPECT_EQ(dns.fallback[0].net, engine::config::DnsNetMode::DoH);
  EXPECT_EQ(dns.fallback[1].host.to_string(), "1.1.1.1");
  // "#proxy=PROXY" sends the server's queries through the proxy; a server
  // with options of its own keeps them and goes direct.
  EXPECT_EQ(dns.fallback[0].proxy, std::nullopt);
  EXPECT_EQ(dns.fallback[1].proxy, "PROXY");
  EXPECT_EQ(dns.fallback_filter.geoip_code, "KZ");
  EXPECT_TRUE(dns.fallback_filter.geoip);
  // The DoH server shares its host with a name server.
  ASSERT_TRUE(dns.rule_nameservers.has_value());
  ASSERT_EQ(dns.rule_nameservers->size(), 1u);
  EXPECT_EQ(dns.rule_nameservers->front().host.to_string(), "1.1.1.1");
  EXPECT_EQ(dns.rule_nameservers->front().proxy, "PROXY");
  ASSERT_TRUE(dns.proxy_server_nameservers.has_value());
  EXPECT_EQ(dns.proxy_server_nameservers->size(), 2u);

  // The corporate section too.
  const std::string corporate = yaml_of(config_with_dns(corporate_dns_section(Strings{"10.2.2.2#ecs=192.0.2.0/24"})));
  // The option "ecs" names no proxy, so the server stays and is the single name server; the
  // built-in pair would have given two.
  auto corp = engine::config::load_config(engine::config::ConfigText{corporate});
  ASSERT_TRUE(corp.has_value()) << corp.error().display() << "\n" << corporate;
  EXPECT_EQ(corp->dns.nameservers.size(), 1u);
  EXPECT_TRUE(corp->dns.fallback.empty());
}

}  // namespace
}  // namespace vexo::core::preset
