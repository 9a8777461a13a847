#include "core/records/auto_member_names.hpp"

#include <gtest/gtest.h>

#include "core/records/preset_routines_test_fakes.hpp"

namespace vexo::core::records {
namespace {

using engine::schema::parse_yaml;
using testing::fake_summarize;

std::vector<YamlValue> proxies(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  EXPECT_TRUE(doc && doc->is_sequence()) << yaml;
  return doc ? doc->items() : std::vector<YamlValue>{};
}

std::vector<std::string> ids_of(const std::vector<NamedAutoMember>& named) {
  std::vector<std::string> out;
  for (const auto& m : named) out.push_back(m.member_id);
  return out;
}

std::string text_at(const YamlValue& mapping, std::string_view key) {
  const YamlValue* v = mapping.find(key);
  return v != nullptr && v->is_text() ? v->scalar_text() : "<none>";
}

TEST(AutoMemberNames, IdsComeFromTypeServerAndPort) {
  auto named = name_auto_members(proxies(R"([
      {name: a, type: vless, server: h.example, port: 443, uuid: u1},
      {name: b, type: vless, server: h.example, port: 443},
      {type: vless, server: h.example, port: 443, name: c},
      {name: d, type: vless, server: h.example, port: 8443}])"),
                                 fake_summarize);
  // "m" and the first four bytes of SHA-256("vless|h.example|443").
  EXPECT_EQ(ids_of(named), (std::vector<std::string>{"m2d1c1859", "m2d1c1859-2", "m2d1c1859-3", "md0951378"}));
  ASSERT_EQ(named.size(), 4u);
  const auto& first = named[0];
  EXPECT_EQ(text_at(first.proxy, "name"), "PROXY-m2d1c1859");
  EXPECT_EQ(first.proxy.entries().front().key.scalar_text(), "name");  // replaced in its place
  EXPECT_EQ(text_at(first.proxy, "uuid"), "u1");                       // the rest unchanged
  EXPECT_EQ(first.display, "h.example:443|vless");
  // The summary is of the renamed mapping.
  EXPECT_EQ(first.summary.name, "PROXY-m2d1c1859");
  EXPECT_EQ(first.summary.endpoint, "h.example:443");
  EXPECT_EQ(first.summary.config, "proxies: [PROXY-m2d1c1859]");
  EXPECT_EQ(named[2].proxy.entries().back().key.scalar_text(), "name");
}

TEST(AutoMemberNames, OldNamesPlayNoPart) {
  auto named = name_auto_members(proxies("[{name: one, type: ss, server: h.example, port: '443'},"
                                         " {name: two, type: ss, server: h.example, port: '443'}]"),
                                 fake_summarize);
  // A quoted port counts as missing: key "ss|h.example|".
  EXPECT_EQ(ids_of(named), (std::vector<std::string>{"m5c0d5baa", "m5c0d5baa-2"}));
  EXPECT_EQ(named[0].display, "h.example:|ss");
}

TEST(AutoMemberNames, MappingWithoutTypeServerOrPort) {
  for (std::string_view yaml : {"[{}]", "[{port: -1}]", "[{port: 1.5, server: [x]}]", "[{port: null}]"}) {
    auto named = name_auto_members(proxies(yaml), fake_summarize);
    ASSERT_EQ(named.size(), 1u) << yaml;
    EXPECT_EQ(named[0].member_id, "m565d240f") << yaml;  // key "||"
    EXPECT_EQ(named[0].display, ":|") << yaml;
    // A mapping without "name" gets the key.
    EXPECT_EQ(text_at(named[0].proxy, "name"), "PROXY-m565d240f") << yaml;
    EXPECT_EQ(named[0].summary.endpoint, "PROXY-m565d240f") << yaml;
  }
}

TEST(AutoMemberNames, PortTextIsTheDecimalIntegerOnly) {
  struct Case {
    std::string yaml;
    std::string port;
  };
  for (const auto& c : std::vector<Case>{{"{port: 443}", "443"},
                                         {"{port: 0x1bb}", "443"},
                                         {"{port: '443'}", ""},
                                         {"{port: -443}", ""},
                                         {"{port: 4.5}", ""},
                                         {"{port: true}", ""},
                                         {"{}", ""},
                                         {"[443]", ""}}) {
    auto v = parse_yaml(c.yaml);
    ASSERT_TRUE(v) << c.yaml;
    EXPECT_EQ(auto_member_port_text(*v), c.port) << c.yaml;
  }
}

TEST(AutoMemberNames, EachRunStartsAfresh) {
  const std::string_view yaml =
      "[{type: trojan, server: '[2001:db8::1]', port: 443}, {type: trojan, server: '[2001:db8::1]', port: 443}]";
  auto once = name_auto_members(proxies(yaml), fake_summarize);
  auto twice = name_auto_members(proxies(yaml), fake_summarize);
  EXPECT_EQ(ids_of(once), (std::vector<std::string>{"m4bbc6bc4", "m4bbc6bc4-2"}));
  EXPECT_EQ(ids_of(once), ids_of(twice));
  EXPECT_TRUE(name_auto_members({}, fake_summarize).empty());
  // A counter handed in carries on from where it stands.
  auto carried = name_auto_members(proxies(yaml), fake_summarize, RepeatCounter{{"m4bbc6bc4", 1}});
  EXPECT_EQ(ids_of(carried), (std::vector<std::string>{"m4bbc6bc4-2", "m4bbc6bc4-3"}));
}

TEST(AutoMemberNames, MemberIdsToProxyNames) {
  EXPECT_EQ(member_ids_to_proxy_names({}), std::vector<std::string>{});
  EXPECT_EQ(member_ids_to_proxy_names({"m0a1b2c3d", "m0a1b2c3d-2", "PROXY-x", ""}),
            (std::vector<std::string>{"PROXY-m0a1b2c3d", "PROXY-m0a1b2c3d-2", "PROXY-PROXY-x", "PROXY-"}));
}

}  // namespace
}  // namespace vexo::core::records
