#include "core/subscription/subscription_groups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::subscription {
namespace {

using zavira_url_parser::MappingBuilder;

// A body's groups over servers given as [name, type] pairs.
struct Body {
  RawNode root;
  GroupContext context;
};

Body body_of(std::string_view yaml) {
  Body body;
  auto root = read_raw_yaml(yaml);
  EXPECT_TRUE(root.has_value()) << yaml;
  body.root = root ? *root : std::make_shared<const RawYaml>();
  if (const RawYaml* servers = raw_get(*body.root, "servers")) {
    for (const RawNode& server : servers->items()) {
      const std::string name = server->items()[0]->text();
      body.context.server_index[name] = body.context.servers.size();
      body.context.servers.push_back(GroupServer{name, "link:" + name, server->items()[1]->text()});
    }
  }
  body.context.declares_providers = raw_get(*body.root, "proxy-providers") != nullptr;
  if (const RawYaml* groups = raw_get(*body.root, "proxy-groups")) {
    for (std::size_t i = 0; i < groups->items().size(); ++i) {
      const RawYaml& group = *groups->items()[i];
      body.context.groups.push_back(&group);
      body.context.group_index.emplace(*raw_as_text(raw_get(group, "name")), i);
    }
  }
  return body;
}

// The member names of a group, or none when it is hidden.
std::optional<std::vector<std::string>> members(const Body& body, std::string_view group) {
  const std::size_t index = body.context.group_index.at(std::string(group));
  std::vector<std::size_t> path{index};
  const auto found = read_subscription_groups(index, body.context, path);
  EXPECT_EQ(path, std::vector<std::size_t>{index});
  if (!found) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t at : *found) names.push_back(body.context.servers[at].name);
  return names;
}

using Names = std::vector<std::string>;

constexpr std::string_view kServers =
    "servers: [[HK 01, ss], [SG 0.1x, vmess], [US 1, vless], [hk 2, hysteria2], [SG 2, vmess]]\n";

TEST(SubscriptionGroups, MembersThroughNestedGroupsAndFilters) {
  const Body body = body_of(std::string(kServers) + R"(
proxy-groups:
  - {name: Plain, proxies: [DIRECT, HK 01, REJECT, Missing, [HK 01], US 1, HK 01]}
  - {name: A, proxies: [B, US 1]}
  - {name: B, proxies: [HK 01, SG 2]}
  - {name: C, proxies: [D, HK 01]}
  - {name: D, proxies: [C, US 1]}
  - {name: Asia, include-all: true, filter: HK|SG, proxies: [US 1]}
  - {name: All, include-all-proxies: "TRUE", exclude-filter: 0\.1x`^US}
  - {name: NoVmess, include-all: true, exclude-type: "Vmess|wireguard|"}
  - {name: NoHy, proxies: [HK 01, hk 2], exclude-type: Hysteria2}
  - {name: Bad, include-all: true, filter: "HK("}
  - {name: BadExclude, proxies: [HK 01], exclude-filter: "[a"}
  - {name: UsesNested, proxies: [WithUse, HK 01]}
  - {name: WithUse, use: [provider], proxies: [US 1]}
  - {name: NullUse, use: null, proxies: [US 1]}
  - {name: ListsNullUse, proxies: [NullUse, HK 01]}
  - {name: ListsHidden, proxies: [Bad]}
)");
  EXPECT_EQ(members(body, "Plain"), (Names{"HK 01", "US 1", "HK 01"}));
  EXPECT_EQ(members(body, "A"), (Names{"HK 01", "SG 2", "US 1"}));
  // Cycles skip the group already being resolved.
  EXPECT_EQ(members(body, "C"), (Names{"US 1", "HK 01"}));
  EXPECT_EQ(members(body, "D"), (Names{"HK 01", "US 1"}));
  // The filter picks among all servers; listed members stay.
  EXPECT_EQ(members(body, "Asia"), (Names{"US 1", "HK 01", "SG 0.1x", "SG 2"}));
  EXPECT_EQ(members(body, "All"), (Names{"HK 01", "hk 2", "SG 2"}));
  EXPECT_EQ(members(body, "NoVmess"), (Names{"HK 01", "US 1", "hk 2"}));
  EXPECT_EQ(members(body, "NoHy"), (Names{"HK 01"}));
  EXPECT_EQ(members(body, "Bad"), std::nullopt);
  EXPECT_EQ(members(body, "BadExclude"), std::nullopt);
  EXPECT_EQ(members(body, "UsesNested"), std::nullopt);
  EXPECT_EQ(members(body, "ListsNullUse"), (Names{"US 1", "HK 01"}));
  EXPECT_EQ(members(body, "ListsHidden"), std::nullopt);
}

TEST(SubscriptionGroups, LongChainsStopAtNineGroups) {
  std::string yaml = "servers: [";
  for (int i = 0; i < 12; ++i) yaml += fmt::format("{}[s{}, ss]", i == 0 ? "" : ", ", i);
  yaml += "]\nproxy-groups:\n";
  for (int i = 0; i < 12; ++i) yaml += fmt::format("  - {{name: G{}, proxies: [s{}, G{}]}}\n", i, i, i + 1);
  EXPECT_EQ(members(body_of(yaml), "G0"), (Names{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
}

TEST(SubscriptionGroups, HostileNestingRunsOutOfWorkInsteadOfTime) {
  // Each level lists the next 400 times: 400^4 member copies if followed.
  std::string yaml = "servers: [[s, ss]]\nproxy-groups:\n";
  for (int level = 0; level < 4; ++level) {
    yaml += fmt::format("  - {{name: L{}, proxies: [", level);
    for (int i = 0; i < 400; ++i) yaml += fmt::format("{}L{}", i == 0 ? "" : ", ", level + 1);
    yaml += "]}\n";
  }
  yaml += "  - {name: L4, proxies: [s]}\n";
  Body body = body_of(yaml);
  body.context.budget = 100'000;
  EXPECT_EQ(members(body, "L3"), Names(400, "s"));
  EXPECT_EQ(members(body, "L0"), std::nullopt);
  EXPECT_EQ(body.context.budget, 0u);
}

TEST(SubscriptionGroups, ProviderUse) {
  const Body body = body_of(R"(
proxy-providers: {p: {type: http}}
proxy-groups:
  - {name: UseText, use: p}
  - {name: UseNullText, use: "null"}
  - {name: UseEmpty, use: []}
  - {name: AllProviders, include-all-providers: True}
  - {name: IncludeAll, include-all: true}
  - {name: Plain, proxies: [x]}
)");
  const auto uses = [&](std::string_view name) {
    return group_uses_providers(*body.context.groups[body.context.group_index.at(std::string(name))], body.context);
  };
  EXPECT_TRUE(uses("UseText"));
  EXPECT_FALSE(uses("UseNullText"));
  EXPECT_FALSE(uses("UseEmpty"));
  EXPECT_TRUE(uses("AllProviders"));
  EXPECT_TRUE(uses("IncludeAll"));
  EXPECT_FALSE(uses("Plain"));
  GroupContext without_providers = body.context;
  without_providers.declares_providers = false;
  EXPECT_FALSE(group_uses_providers(*body.context.groups[4], without_providers));
}

YamlValue proxy(std::string name, std::string server, std::int64_t port) {
  return MappingBuilder()
      .text("name", std::move(name))
      .text("type", "trojan")
      .text("server", std::move(server))
      .number("port", port)
      .text("password", "123")
      .build();
}

TEST(BalancerYaml, AssembledYamlReadsBackItsMembers) {
  const std::vector<YamlValue> proxies = {proxy("a", "a.example", 443), proxy("b", "b.example", 8443)};
  const auto text = assemble_clash_yaml(proxies, build_url_test_group({"a", "b"}));
  ASSERT_TRUE(text.has_value());
  const auto document = engine::schema::parse_yaml(*text);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*engine::schema::write_yaml(*document->find("tun")),
            "enable: true\nstack: system\ndevice-id: VexoWGRouting\nmtu: 1380\nroute-all: true\ndns-hijack:\n"
            "- any:53\n");
  EXPECT_EQ(*engine::schema::read_text_list(*document->find("rules")), std::vector<std::string>{"MATCH,PROXY"});
  const YamlValue& group = document->find("proxy-groups")->items().at(0);
  EXPECT_EQ(*engine::schema::write_yaml(group),
            fmt::format("name: PROXY\ntype: url-test\nproxies:\n- a\n- b\nurl: {}\ninterval: 300\ntolerance: 50\n",
                        kConnectivityCheckUrl));
  EXPECT_TRUE(kConnectivityCheckUrl.starts_with("http://") && kConnectivityCheckUrl.ends_with("/generate_204"));

  const auto members = read_url_test_members(*text);
  ASSERT_EQ(members.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*engine::schema::write_yaml(members[i]), *engine::schema::write_yaml(proxies[i]));
  }

  // Another "PROXY" group, and a text that is not YAML, give no members.
  YamlValue select = build_url_test_group({"a"});
  zavira_url_parser::set_key(select, "type", YamlValue::text("select"));
  EXPECT_TRUE(read_url_test_members(*assemble_clash_yaml(proxies, select)).empty());
  EXPECT_TRUE(read_url_test_members("proxies: [unclosed").empty());
}

TEST(BalancerYaml, MemberEndpoints) {
  const BalancerMember full = balancer_member_from_proxy(proxy("a", "a.example", 443));
  EXPECT_EQ(full.name, "a");
  EXPECT_EQ(full.endpoint, "a.example:443");
  EXPECT_EQ(full.server, "a.example");
  EXPECT_EQ(full.type, "trojan");
  const auto back = engine::schema::parse_yaml(full.config);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*engine::schema::write_yaml(back->find("proxies")->items().at(0)),
            *engine::schema::write_yaml(proxy("a", "a.example", 443)));

  const BalancerMember no_server = balancer_member_from_proxy(MappingBuilder().text("name", "wg").build());
  EXPECT_EQ(no_server.endpoint, "wg");
  EXPECT_EQ(no_server.server, "");
  const BalancerMember text_port = balancer_member_from_proxy(
      MappingBuilder().text("server", "s.example").text("port", "443").build());
  EXPECT_EQ(text_port.name, "PROXY");
  EXPECT_EQ(text_port.endpoint, "s.example");
}

TEST(BalancerYaml, MembersOfABalancerInOrder) {
  const std::vector<YamlValue> proxies = {proxy("b", "b.example", 443), proxy("a", "a.example", 8443)};
  const auto members = balancer_members(*assemble_clash_yaml(proxies, build_url_test_group({"b", "a"})));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], balancer_member_from_proxy(proxies[0]));
  EXPECT_EQ(members[1].endpoint, "a.example:8443");
  EXPECT_TRUE(balancer_members("").empty());
  EXPECT_TRUE(balancer_members("proxies: [unclosed").empty());
  EXPECT_TRUE(balancer_members("proxies:\n  - {name: a, type: trojan}\n").empty());  // no url-test group
}

}  // namespace
}  // namespace vexo::core::subscription
