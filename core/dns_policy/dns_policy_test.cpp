#include "core/dns_policy/dns_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::dns_policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

YamlValue parsed(const std::string& text) {
  auto doc = engine::schema::parse_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : YamlValue();
}

std::vector<std::string> texts(const YamlValue* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const auto& item : list->items()) out.push_back(item.scalar_text());
  return out;
}

std::vector<std::string> keys(const YamlValue* mapping) {
  std::vector<std::string> out;
  if (mapping == nullptr) return out;
  for (const auto& entry : mapping->entries()) out.push_back(entry.key.scalar_text());
  return out;
}

bool logged(const log::CaptureSink& sink, std::string_view message, std::string_view field = {},
            std::string_view value = {}) {
  for (const auto& event : sink.events()) {
    if (event.message != message) continue;
    if (field.empty()) return true;
    for (const auto& f : event.fields) {
      if (f.key == field && f.value == value) return true;
    }
  }
  return false;
}

records::DefaultDns remote_only(std::vector<std::string> remote) {
  records::DefaultDns dns;
  dns.remote = std::move(remote);
  return dns;
}

constexpr std::string_view kApplying = "complete config has no dns section of its own; applying the DNS policy";

TEST(BuildDnsSection, ExitChoice) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string exit;  // empty: none
    bool group_added = false;
  };
  const std::string ss = "{name: Alpha, type: ss, server: ss.example.net, port: 1, cipher: aes-128-gcm, password: p}";
  const Case cases[] = {
      {"MATCH to DIRECT takes the first group", "proxy-groups: [{name: Auto}, {name: Proxy}]\nrules: [MATCH,DIRECT]\n",
       "Auto"},
      {"MATCH to an outbound", "proxies: [" + ss + "]\nrules: ['MATCH , Alpha']\n", "Alpha"},
      {"no rule takes the first proxy", "proxies: [" + ss + "]\n", "Alpha"},
      {"group without a text name skipped", "proxy-groups: [{name: 5}, {name: G}]\nrules: ['MATCH,REJECT-DROP']\n",
       "G"},
      {"neither groups nor proxies", "rules: ['MATCH,PASS']\n", ""},
      {"a space in the name", "proxy-groups: [{name: 'My Exit'}]\n", "VEXO-DNS", true},
      {"a non-ASCII letter", "proxy-groups: [{name: 'Выход'}]\nrules: [MATCH,DIRECT]\n", "VEXO-DNS", true},
      {"the permitted marks", "proxy-groups: [{name: 'a-Z.0_9~'}]\n", "a-Z.0_9~"},
  };
  for (const Case& c : cases) {
    log::CaptureSink sink;
    const YamlValue doc = parsed(build_dns_section(c.yaml, remote_only({"1.1.1.1", "tls://dns.example#keep"})));
    const YamlValue* dns = doc.find("dns");
    ASSERT_NE(dns, nullptr) << c.name;
    if (c.exit.empty()) {
      EXPECT_EQ(dns->find("fallback"), nullptr) << c.name;
      EXPECT_EQ(dns->find("fallback-filter"), nullptr) << c.name;
      EXPECT_TRUE(logged(sink, kApplying, "exit", "none")) << c.name;
      continue;
    }
    EXPECT_THAT(texts(dns->find("fallback")), ElementsAre("1.1.1.1#proxy=" + c.exit, "tls://dns.example#keep"))
        << c.name;
    EXPECT_TRUE(logged(sink, kApplying, "exit", c.exit)) << c.name;
    const YamlValue* groups = doc.find("proxy-groups");
    if (groups == nullptr) {
      EXPECT_FALSE(c.group_added) << c.name;
      continue;
    }
    const YamlValue& last = groups->items().back();
    EXPECT_EQ(last.find("name")->scalar_text() == "VEXO-DNS", c.group_added) << c.name;
    if (c.group_added) {
      EXPECT_THAT(keys(&last), ElementsAre("name", "type", "proxies")) << c.name;
      EXPECT_EQ(last.find("type")->scalar_text(), "select") << c.name;
      EXPECT_THAT(texts(last.find("proxies")), ElementsAre(groups->items().front().find("name")->scalar_text()));
      EXPECT_TRUE(logged(sink, "remote DNS reaches this exit through the VEXO-DNS group")) << c.name;
    }
  }
}

TEST(BuildDnsSection, TheGroupIsAddedWhereThereIsNoGroupList) {
  const std::string yaml = "proxies: [{name: 'odd name', type: ss}]\nproxy-groups: nope\n";
  const YamlValue doc = parsed(build_dns_section(yaml, {}));
  ASSERT_TRUE(doc.find("proxy-groups")->is_sequence());
  EXPECT_EQ(doc.find("proxy-groups")->items().size(), 1u);
  EXPECT_THAT(texts(doc.find("dns")->find("fallback")).front(), ::testing::EndsWith("#proxy=VEXO-DNS"));
}

TEST(BuildDnsSection, RegionFromRules) {
  struct Case {
    std::vector<std::string> rules;
    std::string region;
  };
  const Case cases[] = {
      {{" GEOIP , kz , DIRECT "}, "KZ"},
      {{"GEOIP,CN,PROXY", "GEOIP,ir,DIRECT,no-resolve"}, "IR"},
      {{"GEOIP,RUS,DIRECT", "GEOIP,R1,DIRECT", "GEOIP,DE,Proxy", "GEOIP,DE"}, "RU"},
      {{}, "RU"},
  };
  for (const Case& c : cases) {
    std::string yaml = "proxy-groups: [{name: P}]\nrules:\n";
    for (const auto& rule : c.rules) yaml += "  - '" + rule + "'\n";
    if (c.rules.empty()) yaml += "  []\n";
    const YamlValue doc = parsed(build_dns_section(yaml, {}));
    EXPECT_EQ(doc.find("dns")->find("fallback-filter")->find("geoip-code")->scalar_text(), c.region) << yaml;
  }
}

TEST(BuildDnsSection, TheSectionInOrder) {
  const std::string yaml =
      "ipv6: true\n"
      "dns: {enable: false, nameserver: [9.9.9.9]}\n"
      "proxies:\n"
      "  - {name: A, type: ss, server: ' Srv.Example.net '}\n"
      "  - {name: B, type: ss, server: 192.0.2.1}\n"
      "proxy-groups: [{name: P}]\n";
  records::DefaultDns empty;
  empty.direct = {};
  const YamlValue doc = parsed(build_dns_section(yaml, empty));
  const YamlValue* dns = doc.find("dns");
  EXPECT_THAT(keys(dns), ElementsAre("enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range", "fake-ip-filter",
                                     "nameserver", "fallback", "fallback-filter", "proxy-server-nameserver"));
  // The empty direct list is the built-in one.
  EXPECT_EQ(texts(dns->find("nameserver")), (std::vector<std::string>{"77.88.8.8", "62.76.76.62"}));
  EXPECT_EQ(texts(dns->find("proxy-server-nameserver")), (std::vector<std::string>{"77.88.8.8", "62.76.76.62"}));
  EXPECT_EQ(dns->find("ipv6")->scalar_text(), "true");
  EXPECT_EQ(texts(dns->find("fake-ip-filter")).back(), "Srv.Example.net");
  EXPECT_EQ(texts(dns->find("fake-ip-filter")).size(), 19u);
  // The root keeps its order; "dns" stays where it was.
  EXPECT_THAT(keys(&doc), ElementsAre("ipv6", "dns", "proxies", "proxy-groups"));
}

TEST(BuildDnsSection, AnEnabledSectionIsKeptAndWireGuardStillEdited) {
  const std::string yaml =
      "dns: {enable: true, nameserver: [tls://x]}\n"
      "proxies: [{name: W, type: wireguard, dns: ['udp://1.1.1.1', 'host.example']}]\n";
  log::CaptureSink sink;
  const YamlValue doc = parsed(build_dns_section(yaml, {}));
  EXPECT_THAT(texts(doc.find("dns")->find("nameserver")), ElementsAre("tls://x"));
  EXPECT_THAT(keys(doc.find("dns")), ElementsAre("enable", "nameserver"));
  EXPECT_THAT(texts(doc.find("proxies")->items()[0].find("dns")), ElementsAre("1.1.1.1"));
  EXPECT_TRUE(logged(sink, "complete config keeps its own dns section"));
}

TEST(BuildDnsSection, TextsThatAreNoMappingComeBackUnchanged) {
  for (const std::string text : {"", "[a, b]\n", "just text", "a: [\n", "a: 1\na: 2\n"}) {
    EXPECT_EQ(build_dns_section(text, {}), text);
    EXPECT_EQ(pin_server_names_to_bootstrap(text, std::vector<std::string>{"x.example"}), text);
  }
}

TEST(HasEnabledDnsSection, OnlyTheFlagTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"dns: {enable: true}\n", true},
      {"dns: {enable: 'true'}\n", false},
      {"dns: {enable: false}\n", false},
      {"dns: [enable]\n", false},
      {"other: 1\n", false},
      {"dns: {enable: [\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(has_enabled_dns_section(text), want) << text;
}

TEST(WireguardDnsEntries, Candidates) {
  struct Case {
    std::string name;
    std::string outbound;
    std::vector<std::string> preset_remote;
    bool has_preset = false;
    bool prefer_connection = false;
    std::vector<std::string> remote;
    std::vector<std::string> want;  // empty: "dns" removed, remote-dns-resolve false
  };
  const Case cases[] = {
      {"own entries filtered",
       "{type: wireguard, dns: ['udp://1.1.1.1', '9.9.9.9:53', host.example]}",
       {},
       false,
       false,
       {},
       {"1.1.1.1", "9.9.9.9:53"}},
      {"IPv6 with a port in brackets",
       "{type: wireguard, dns: ['[2001:db8::1]:53', '2001:db8::2']}",
       {},
       false,
       false,
       {},
       {"[2001:db8::1]:53", "2001:db8::2"}},
      {"only host names, nothing stands in",
       "{type: wireguard, dns: [a.example, 'https://b.example/dns-query']}",
       {},
       false,
       false,
       {},
       {}},
      {"the effective remote list last",
       "{type: wireguard, dns: [a.example]}",
       {},
       false,
       false,
       {"8.8.8.8"},
       {"8.8.8.8"}},
      {"the preset's list first", "{type: wireguard, dns: [1.1.1.1]}", {"4.4.4.4"}, true, false, {}, {"4.4.4.4"}},
      {"own entries first when preferred",
       "{type: wireguard, dns: [1.1.1.1]}",
       {"4.4.4.4"},
       true,
       true,
       {},
       {"1.1.1.1"}},
      {"a preset list of names only passes on",
       "{type: wireguard}",
       {"x.example"},
       true,
       false,
       {"8.8.4.4"},
       {"8.8.4.4"}},
  };
  for (const Case& c : cases) {
    YamlValue outbound = parsed(c.outbound);
    preset::PresetRecord preset;
    preset.dns.remote = c.preset_remote;
    preset.dns.prefer_connection_dns = c.prefer_connection;
    wireguard_dns_entries(outbound, c.has_preset ? &preset : nullptr, remote_only(c.remote));
    const YamlValue* resolve = outbound.find("remote-dns-resolve");
    ASSERT_NE(resolve, nullptr) << c.name;
    EXPECT_EQ(resolve->scalar_text(), c.want.empty() ? "false" : "true") << c.name;
    EXPECT_EQ(texts(outbound.find("dns")), c.want) << c.name;
    EXPECT_EQ(outbound.find("dns") == nullptr, c.want.empty()) << c.name;
  }
}

TEST(WireguardDnsEntries, WarnsAboutEachDroppedEntryAndLeavesOthersAlone) {
  log::CaptureSink sink;
  YamlValue outbound = parsed("{type: wireguard, dns: [host.example]}");
  wireguard_dns_entries(outbound, nullptr, remote_only({}));
  EXPECT_TRUE(logged(sink, "DNS entry skipped for the WireGuard tunnel: not a plain resolver address", "entry",
                     "host.example"));
  EXPECT_TRUE(logged(sink, "no usable DNS for the WireGuard outbound; names resolve through clash's resolver"));
  YamlValue other = parsed("{type: ss, dns: [host.example]}");
  wireguard_dns_entries(other, nullptr, {});
  EXPECT_THAT(texts(other.find("dns")), ElementsAre("host.example"));
  EXPECT_EQ(other.find("remote-dns-resolve"), nullptr);
}

TEST(GeneratedDnsSection, RemoteThroughProxyDirectForServers) {
  records::DefaultDns dns;
  dns.direct = {"192.0.2.53"};
  dns.remote = {"1.1.1.1", "tls://x#other"};
  const std::vector<std::string> extra = {" srv.example ", " "};
  const YamlValue section = generated_dns_section(extra, dns);
  EXPECT_THAT(keys(&section), ElementsAre("enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range",
                                          "fake-ip-filter", "nameserver", "proxy-server-nameserver"));
  EXPECT_THAT(texts(section.find("nameserver")), ElementsAre("1.1.1.1#proxy=PROXY", "tls://x#other"));
  EXPECT_THAT(texts(section.find("proxy-server-nameserver")), ElementsAre("192.0.2.53"));
  EXPECT_EQ(texts(section.find("fake-ip-filter")).back(), "srv.example");
  const YamlValue defaults = generated_dns_section({}, remote_only({}));
  std::vector<std::string> routed;
  for (const auto& server : records::default_remote_dns()) routed.push_back(server + "#proxy=PROXY");
  EXPECT_EQ(texts(defaults.find("nameserver")), routed);
  EXPECT_EQ(texts(defaults.find("proxy-server-nameserver")), (std::vector<std::string>{"77.88.8.8", "62.76.76.62"}));
}

TEST(AddNameserverPolicy, PolicyAndDefaultNameservers) {
  YamlValue dns = parsed(
      "{nameserver: ['https://dns.example/dns-query', 192.0.2.53, '2001:db8::53'], "
      "nameserver-policy: {x: y}}");
  add_nameserver_policy(dns);
  EXPECT_THAT(keys(dns.find("nameserver-policy")), ElementsAre("chatgpt.com", "chat.openai.com"));
  EXPECT_THAT(texts(dns.find("default-nameserver")), ElementsAre("192.0.2.53", "2001:db8::53"));
  YamlValue named = parsed("{nameserver: ['https://dns.example/dns-query']}");
  add_nameserver_policy(named);
  EXPECT_EQ(texts(named.find("default-nameserver")), (std::vector<std::string>{"77.88.8.8", "62.76.76.62"}));
}

TEST(PinServerNamesToBootstrap, AddsMissingNamesOnly) {
  const std::string yaml =
      "dns:\n  proxy-server-nameserver: [192.0.2.53, 9.9.9.9]\n  nameserver-policy: {a.example: keep}\n";
  const std::vector<std::string> names = {"a.example", "b.example", "192.0.2.1", "b.example"};
  const YamlValue doc = parsed(pin_server_names_to_bootstrap(yaml, names));
  const YamlValue* policy = doc.find("dns")->find("nameserver-policy");
  EXPECT_THAT(keys(policy), ElementsAre("a.example", "b.example"));
  EXPECT_EQ(policy->find("a.example")->scalar_text(), "keep");
  EXPECT_EQ(policy->find("b.example")->scalar_text(), "192.0.2.53");
  for (const std::string& unchanged :
       {std::string("dns: {nameserver: [1.1.1.1]}\n"), std::string("dns: {proxy-server-nameserver: []}\n"),
        std::string("dns: {proxy-server-nameserver: [[x]]}\n"), std::string("rules: []\n")}) {
    EXPECT_EQ(pin_server_names_to_bootstrap(unchanged, names), unchanged);
  }
  EXPECT_EQ(pin_server_names_to_bootstrap(yaml, {}), yaml);
}

TEST(RegionResolvers, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"RU", {"77.88.8.8", "77.88.8.1"}}, {" AM ", {"77.88.8.8", "77.88.8.1"}}, {"CN", {"223.5.5.5", "119.29.29.29"}},
      {"cn", {"1.1.1.1", "8.8.8.8"}},     {"", {"1.1.1.1", "8.8.8.8"}},         {"DE", {"1.1.1.1", "8.8.8.8"}},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(region_resolvers(code), want) << code;
}

TEST(RegionFromRules, NoneWithoutADirectRule) {
  EXPECT_EQ(region_from_rules(parsed("[MATCH,DIRECT, 'GEOIP,DE,REJECT']")), std::nullopt);
  EXPECT_EQ(region_from_rules(parsed("{a: b}")), std::nullopt);
  EXPECT_EQ(region_from_rules(parsed("['GEOIP,by,DIRECT']")), "BY");
}

TEST(PlainResolverEntry, Forms) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" udp://1.1.1.1 ", "1.1.1.1"},  {"1.1.1.1:5353", "1.1.1.1:5353"},
      {"[::1]:53", "[::1]:53"},        {"::1", "::1"},
      {"dns.example", std::nullopt},   {"1.1.1.1:99999", std::nullopt},
      {"tls://1.1.1.1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(plain_resolver_entry(entry), want) << entry;
}

TEST(FakeIpFilterNames, FixedEntriesThenTrimmedExtras) {
  const std::vector<std::string> extra = {"", " intranet ", "x"};
  const auto list = fake_ip_filter_names(extra);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0], "*.lan");
  EXPECT_EQ(list[18], "intranet");
  EXPECT_EQ(list[19], "x");
}

TEST(FirstNonEmptyList, EmptyCountsAsAbsent) {
  const std::vector<std::string> empty;
  const std::vector<std::string> one = {"a"};
  const std::vector<std::string> two = {"b"};
  EXPECT_THAT(first_non_empty_list({empty, one, two}), ElementsAre("a"));
  EXPECT_THAT(first_non_empty_list({empty, empty}), IsEmpty());
}

}  // namespace
}  // namespace vexo::core::dns_policy
