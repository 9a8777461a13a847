/*
 * Builds each of the smaller configurations, reads the text back and checks its keys, rules and
 * groups. Key lists are compared with ElementsAre, so a missing key, an extra key and a changed
 * order all fail. The refusal cases compare the error kind and text, and the automatic group tests
 * show that a group is returned complete or not at all.
 */
#include "core/wrapper/other_configs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wrapper/wrapper_test_support.hpp"

namespace vexo::core::wrapper {
namespace {

using ::testing::ElementsAre;
using namespace testing;

TEST(Passthrough, WireGuardWithTunOffHasTheFiveKeys) {
  auto text = build_clash_config_for_yaml(wireguard_source(), false, 7890, DnsInputs{});
  ASSERT_TRUE(text);
  const YamlValue doc = read_back(*text);
  // With TUN off and a single server, neither "tun" nor "proxy-groups" appears, not even as an
  // empty key.
  EXPECT_THAT(keys_of(doc), ElementsAre("mixed-port", "ipv6", "dns", "proxies", "rules"));
  EXPECT_THAT(rules_of(*text), ElementsAre("MATCH,PROXY"));
  // In fake-IP mode a name on this list gets its real address, which the tunnel needs to reach its
  // own server.
  EXPECT_THAT(texts_of(doc.find("dns")->find("fake-ip-filter")), ::testing::Contains("wg.example.net"));
}

TEST(Passthrough, BalancerWithTunOnHasTheGroup) {
  auto text = build_clash_config_for_yaml(balancer_source(), true, 7890, DnsInputs{});
  ASSERT_TRUE(text);
  const YamlValue doc = read_back(*text);
  EXPECT_THAT(keys_of(doc), ElementsAre("mixed-port", "ipv6", "dns", "tun", "proxies", "proxy-groups", "rules"));
  const YamlValue& group = doc.find("proxy-groups")->items().front();
  // balancer_source sets no automatic group, so the plain url-test group with its fixed interval
  // and tolerance is expected.
  EXPECT_EQ(group.find("type")->scalar_text(), "url-test");
  EXPECT_THAT(texts_of(group.find("proxies")), ElementsAre("a", "b"));
  EXPECT_EQ(group.find("interval")->scalar_text(), "300");
  EXPECT_EQ(group.find("tolerance")->scalar_text(), "50");
}

TEST(Passthrough, ProxiesSectionRefusalsPassThrough) {
  struct Case {
    std::string yaml;
    records::WgErrorKind kind;
    std::string text;
  };
  // Two proxies and an empty list give the same kind of error. A missing "proxies" key and one
  // that is not a sequence share one message. In the last case the YAML itself is broken.
  const Case cases[] = {
      {"proxies:\n  - " + ss_proxy("a", "a.example") + "\n  - " + ss_proxy("b", "b.example") + "\n",
       records::WgErrorKind::MultiProxyNotSupported, ""},
      {"proxies: []\n", records::WgErrorKind::MultiProxyNotSupported, ""},
      {"name: x\n", records::WgErrorKind::PresetParse, "clash yaml missing proxies"},
      {"proxies: 3\n", records::WgErrorKind::PresetParse, "clash yaml missing proxies"},
      {"proxies: [text]\n", records::WgErrorKind::PresetParse, "clash proxy is not a mapping"},
      {"proxies: [a, b\n", records::WgErrorKind::PresetParse, "clash yaml: "},
  };
  for (const Case& c : cases) {
    auto text = build_clash_config_for_yaml(EngineYamlSource{c.yaml}, false, 7890, DnsInputs{});
    ASSERT_FALSE(text) << c.yaml;
    EXPECT_EQ(text.error().kind(), c.kind) << c.yaml;
    // Compared as a prefix, because the parser's own message follows "clash yaml: ".
    EXPECT_TRUE(text.error().text().starts_with(c.text)) << text.error().display();
  }
  BalancerSource unnamed = balancer_source();
  // The group lists its members by name, so a member without one cannot be written and the whole
  // build is refused.
  unnamed.members.push_back(*engine::schema::parse_yaml("{type: ss, server: x.example}"));
  auto text = build_clash_config_for_yaml(unnamed, false, 7890, DnsInputs{});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), records::WgError::PresetParse("balancer member missing name"));
}

TEST(ProxiesSection, EngineYamlProxyIsRenamedInPlace) {
  auto section = config_proxies_section(yaml_source("mine"));
  ASSERT_TRUE(section);
  ASSERT_EQ(section->proxies.size(), 1u);
  // The source proxy starts with its name, and the rename keeps that key's place. In the unnamed
  // source further down the key is added, so there it comes last.
  EXPECT_EQ(keys_of(section->proxies[0]).front(), "name");
  // "mine" becomes "PROXY", the target of the final rule.
  EXPECT_EQ(section->proxies[0].find("name")->scalar_text(), "PROXY");
  EXPECT_FALSE(section->group);
  auto unnamed = config_proxies_section(EngineYamlSource{"proxies: [{type: ss, server: s.example}]"});
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(keys_of(unnamed->proxies[0]).back(), "name");
}

TEST(ProxiesSection, AutomaticBalancerGroup) {
  BalancerSource source = balancer_source();
  // The key is "key-1", the preferred member "b", and the members are restricted to "a"; the last
  // two appear as "prefer" and "only" in the group.
  source.auto_group = auto_group::AutoGroupSpec{"key-1", "b", std::vector<std::string>{"a"}};
  auto section = config_proxies_section(source);
  // The section is tested first, so the group is not touched when the call was refused.
  ASSERT_TRUE(section && section->group);
  EXPECT_THAT(keys_of(*section->group), ElementsAre("name", "type", "proxies", "key", "prefer", "only", "url"));
  EXPECT_EQ(section->group->find("type")->scalar_text(), "vexo-auto");
}

TEST(ProxiesSection, ServerNames) {
  EXPECT_THAT(config_server_names(wireguard_source()), ElementsAre("wg.example.net"));
  EXPECT_THAT(config_server_names(yaml_source()), ElementsAre("ss.example.net"));
  // A source that does not parse gives an empty list, not an error.
  EXPECT_TRUE(config_server_names(EngineYamlSource{"proxies: [a"}).empty());
  EXPECT_THAT(config_server_names(balancer_source()), ElementsAre("a.example.net", "b.example.net"));
}

TEST(CorporateOnly, AlwaysWritesTheTun) {
  const std::vector<std::string> servers = {"10.1.1.1"};
  auto text = build_corporate_only_config(7890, servers);
  ASSERT_TRUE(text);
  const YamlValue doc = read_back(*text);
  // The builder takes no TUN switch, so "tun" is expected every time; "proxies" is absent because
  // all traffic goes to DIRECT.
  EXPECT_THAT(keys_of(doc), ElementsAre("mixed-port", "ipv6", "dns", "tun", "rules"));
  EXPECT_THAT(rules_of(*text), ElementsAre("MATCH,DIRECT"));
  EXPECT_THAT(texts_of(doc.find("dns")->find("nameserver")), ElementsAre("10.1.1.1"));
  EXPECT_THAT(keys_of(*doc.find("tun")), ElementsAre("enable", "stack", "device-id", "mtu", "route-all", "dns-hijack"));
}

TEST(Ephemeral, OneSelectGroupOverTheEntries) {
  // The targets are called A and B while their texts name the proxies x and y. The group must list
  // A and B.
  const records::ProbeTarget entries[] = {{"A", yaml_source("x").text}, {"B", yaml_source("y").text}};
  auto text = ephemeral_engine_config(entries);
  ASSERT_TRUE(text);
  const YamlValue doc = read_back(*text);
  EXPECT_THAT(keys_of(doc), ElementsAre("ipv6", "proxies", "proxy-groups", "rules"));
  const YamlValue& group = doc.find("proxy-groups")->items().front();
  // The name "url-test" is not the type: the group is a plain select group.
  EXPECT_EQ(group.find("name")->scalar_text(), "url-test");
  EXPECT_EQ(group.find("type")->scalar_text(), "select");
  EXPECT_THAT(texts_of(group.find("proxies")), ElementsAre("A", "B"));
  EXPECT_THAT(rules_of(*text), ElementsAre("MATCH,url-test"));

  // The first target is good and the second has no proxy; the error names C, and nothing is
  // returned for A.
  const records::ProbeTarget bad[] = {{"A", yaml_source("x").text}, {"C", "proxies: []"}};
  auto refused = ephemeral_engine_config(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), records::WgError::Clash("target C: no proxy in yaml"));
}

// The group that counts comes third, after an item that is not a mapping and a "PROXY" group of
// type url-test. It lists PROXY-b before PROXY-a, the reverse of the proxies section, so a result
// in the wrong order shows up.
constexpr std::string_view kAutoConfig =
    "proxies:\n"
    "  - {name: PROXY-a, type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: PROXY-b, type: ss, server: b.example, port: 2, cipher: aes-128-gcm, password: y}\n"
    "proxy-groups:\n"
    "  - not a group\n"
    "  - {name: PROXY, type: url-test, proxies: [PROXY-b]}\n"
    "  - {name: PROXY, type: vexo-auto, key: k, proxies: [PROXY-b, PROXY-a]}\n";

TEST(AutoGroupMembers, MembersInGroupOrder) {
  auto members = auto_group_members_of_config(kAutoConfig);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  // First in the group, though second among the proxies.
  EXPECT_EQ((*members)[0].first, "PROXY-b");
  EXPECT_EQ((*members)[0].second.find("server")->scalar_text(), "b.example");
  // The form that takes a parsed value also returns the group itself, with keys such as "key" that
  // the text form leaves out.
  auto whole = auto_group_members(read_back(std::string(kAutoConfig)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->group.find("key")->scalar_text(), "k");
}

TEST(AutoGroupMembers, ConfigHasAutoGroup) {
  const std::string proxy = "proxies:\n  - {name: PROXY-a, type: ss}\n";
  EXPECT_TRUE(config_has_auto_group(proxy + "proxy-groups:\n  - {name: PROXY, type: vexo-auto, proxies: [PROXY-a]}\n"));
  EXPECT_FALSE(config_has_auto_group(proxy + "proxy-groups:\n  - {name: PROXY, type: url-test, proxies: [PROXY-a]}\n"));
  EXPECT_FALSE(config_has_auto_group(proxy));
  // A text that does not parse answers false instead of failing.
  EXPECT_FALSE(config_has_auto_group("proxy-groups: [a"));
}

TEST(AutoGroupMembers, NoneCases) {
  // Each half lacks what the other has: the groups have no proxies to name, and the proxy has no
  // group.
  const std::string groups = "proxy-groups:\n  - {name: PROXY, type: vexo-auto, proxies: [PROXY-a]}\n";
  const std::string proxy = "proxies:\n  - {name: PROXY-a, type: ss}\n";
  // The last two cases hold one good member beside a bad one, and the answer is still none rather
  // than a list of one.
  const std::string cases[] = {
      "[1, 2]",
      "proxies: [a\n",
      proxy,   // no group
      groups,  // no proxies
      proxy + "proxy-groups:\n  - {name: PROXY, type: url-test, proxies: [PROXY-a]}\n",
      proxy + "proxy-groups:\n  - {name: PROXY, type: vexo-auto}\n",                               // no member list
      proxy + "proxy-groups:\n  - {name: PROXY, type: vexo-auto, proxies: [PROXY-a, PROXY-c]}\n",  // missing
      proxy + "proxy-groups:\n  - {name: PROXY, type: vexo-auto, proxies: [PROXY-a, [x]]}\n",      // not a text
  };
  for (const std::string& text : cases) EXPECT_FALSE(auto_group_members_of_config(text)) << text;
}

}  // namespace
}  // namespace vexo::core::wrapper
