/*
 * Checks the group builders and the configuration readers on small hand-written texts. Failed
 * builds are compared by exact error text; successful ones are read back, through the YAML tree or
 * the readers, and compared with what went in. The balancer test lists the members first and feeds
 * one listed id into the builder, so listing and building must derive the same ids. Nothing is
 * shared between the tests.
 */
#include "core/auto_group/auto_yaml.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexo::core::auto_group {
namespace {

namespace schema = engine::schema;

// Ends in a newline with its list item indented by two spaces, so a caller can append another "  -
// {...}" line as a second proxy or start a new top-level key. The doubled braces are fmt's escape
// for literal ones.
std::string one(std::string_view name, std::string_view server) {
  return fmt::format("proxies:\n  - {{name: {}, type: ss, server: {}, port: 8388, cipher: aes-128-gcm}}\n", name,
                     server);
}

// A parse failure is recorded without stopping the test, so an empty value is returned in place of
// dereferencing a missing document.
YamlValue parsed(const std::string& text) {
  auto doc = schema::parse_yaml(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : YamlValue{};
}

// The reference points into doc, which must outlive it. The "proxy-groups" list has to exist and
// hold at least one entry, as neither is checked here.
const YamlValue& group_of(const YamlValue& doc) { return doc.find("proxy-groups")->items().front(); }

// Requires a non-null sequence. Only the text form of each item is kept, so a test that cares
// whether an item is text or a number must ask is_text itself.
std::vector<std::string> texts(const YamlValue* seq) {
  std::vector<std::string> out;
  for (const auto& i : seq->items()) out.push_back(i.scalar_text());
  return out;
}

TEST(AutoYaml, BuildersFailWithTheirTexts) {
  const std::string good = one("x", "10.0.0.1");
  struct Case {
    std::vector<NamedMember> members;
    std::string error;
  };
  // The cases also pin the order of checks. One member with broken YAML is reported as too few
  // members, so the count is tested before any member text is parsed. The unparsable text gives
  // its own error only once there are two members.
  const Case cases[] = {
      {{}, "auto group: needs at least 2 members, got 0"},
      {{{"a", "not: [yaml"}}, "auto group: needs at least 2 members, got 1"},
      {{{"a", good}, {"a", good}}, "auto group: tunnel a is a member twice"},
      {{{"a", good}, {"b", "not: [yaml"}}, "auto group: member b: not a clash yaml"},
      {{{"a", good}, {"b", "rules: []"}}, "auto group: member b: no proxies"},
      {{{"a", good}, {"b", good + "  - {name: y}\n"}}, "auto group: member b: expected 1 proxy, got 2"},
      {{{"a", "proxies: [text]"}, {"b", good}}, "auto group: member a: the proxy is not a mapping"},
  };
  for (const auto& c : cases) {
    auto r = build_auto_group_yaml("auto-1", c.members, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), records::WgErrorKind::Clash);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A lone proxy without a "PROXY" group is no balancer at all, while a url-test group over one
  // proxy is a balancer that is too small. The two must stay distinct errors.
  auto none = build_balancer_auto_yaml("auto-9", one("x", "h"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "auto group auto-9: the YAML is no balancer");
  auto single = build_balancer_auto_yaml(
      "auto-9", one("x", "h") + "proxy-groups: [{name: PROXY, type: url-test, proxies: [x]}]\n", std::nullopt);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "auto group auto-9: needs at least 2 members, got 1");
}

TEST(AutoYaml, AutoGroupRenamesMembersAndFiltersTheOnlyList) {
  struct Case {
    std::optional<std::vector<std::string>> only;
    std::optional<std::vector<std::string>> written;
  };
  // The only list is given in tunnel names and written in proxy names. Names that match no member
  // are dropped: {"b", "ghost"} becomes {"PROXY-b"}. When nothing matches, an empty list is
  // written, which differs from no list at all, as in the first case.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::vector<std::string>{"nobody"}, std::vector<std::string>{}},
      {std::vector<std::string>{"b", "ghost"}, std::vector<std::string>{"PROXY-b"}},
  };
  for (const auto& c : cases) {
    auto text = build_auto_group_yaml("auto-1", {{"a", one("x", "10.0.0.1")}, {"b", one("y", "h.example")}}, c.only);
    ASSERT_TRUE(text) << text.error().display();
    YamlValue doc = parsed(*text);
    EXPECT_EQ(doc.find("proxies")->items()[0].find("name")->scalar_text(), "PROXY-a");
    // The rename must leave the other fields of the member's proxy as they were; the cipher stands
    // for them.
    EXPECT_EQ(doc.find("proxies")->items()[1].find("cipher")->scalar_text(), "aes-128-gcm");
    const YamlValue& group = group_of(doc);
    std::vector<std::string> keys;
    // Keys are collected in document order, so this fails if an entry moves as well as if one is
    // missing or added.
    for (const auto& e : group.entries()) keys.push_back(e.key.scalar_text());
    std::vector<std::string> want{"name", "type", "proxies", "key"};
    if (c.written) want.push_back("only");
    want.push_back("url");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(texts(group.find("proxies")), (std::vector<std::string>{"PROXY-a", "PROXY-b"}));
    if (c.written) {
      EXPECT_EQ(texts(group.find("only")), *c.written);
    }
    EXPECT_EQ(texts(doc.find("rules")), std::vector<std::string>{"MATCH,PROXY"});
    EXPECT_EQ(doc.find("tun")->find("mtu")->scalar_text(), "1380");
    // What is written reads back as the same group.
    EXPECT_EQ(find_auto_group_spec(*text), AutoGroupLookup(AutoGroupSpec{"auto-1", std::nullopt, c.written}));
  }
}

TEST(AutoYaml, OneServerGroupKeepsTheServer) {
  auto text = build_one_server_group_yaml("server-7", {"home", one("x", "10.0.0.1")});
  ASSERT_TRUE(text);
  EXPECT_EQ(count_proxies_in_yaml(*text), 1u);
  EXPECT_EQ(find_auto_group_spec(*text), AutoGroupLookup(AutoGroupSpec{"server-7", std::nullopt, std::nullopt}));
  auto bad = build_one_server_group_yaml("server-7", {"home", "proxies: []"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "auto group: member home: expected 1 proxy, got 0");
}

TEST(AutoYaml, ReadersTellWhatAConfigurationHolds) {
  struct Case {
    std::string text;
    AutoGroupLookup lookup;
    std::uint64_t proxies;
  };
  // Only a group named PROXY counts, so the automatic group named Other is ignored. A PROXY entry
  // without a type is passed over and the search goes on to the url-test one. A key that is
  // missing or no text, such as 12, reads as "PROXY"; a prefer that is a list reads as absent, and
  // the 5 inside only is skipped. Empty mappings still count as proxies.
  const Case cases[] = {
      {"{{ not yaml", std::monostate{}, 0},
      {"proxies: [{name: a}]\n", std::monostate{}, 1},
      {"proxy-groups: [{name: PROXY, type: select}, {name: Other, type: vexo-auto, key: k}]", std::monostate{}, 0},
      {"proxy-groups: [{name: Other, type: select}, {name: PROXY}, {name: PROXY, type: url-test}]", UrlTestGroup{}, 0},
      {"proxy-groups: [{name: PROXY, type: vexo-auto}]", AutoGroupSpec{"PROXY", std::nullopt, std::nullopt}, 0},
      {"proxies: [{}, {}]\nproxy-groups: [{name: PROXY, type: vexo-auto, key: auto-2, prefer: PROXY-a, "
       "only: [PROXY-a, 5, PROXY-b]}]",
       AutoGroupSpec{"auto-2", "PROXY-a", std::vector<std::string>{"PROXY-a", "PROXY-b"}}, 2},
      {"proxy-groups: [{name: PROXY, type: vexo-auto, key: 12, prefer: [x]}]",
       AutoGroupSpec{"PROXY", std::nullopt, std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_auto_group_spec(c.text), c.lookup) << c.text;
    EXPECT_EQ(has_auto_group(c.text), std::holds_alternative<AutoGroupSpec>(c.lookup)) << c.text;
    EXPECT_EQ(count_proxies_in_yaml(c.text), c.proxies) << c.text;
  }
}

TEST(AutoYaml, BalancerMembersKeepTheirIdsFromListToGroup) {
  // The first two proxies differ in name alone, so they get the same base id. The third has its
  // port as quoted text, and the fourth has no server.
  const std::string balancer =
      "proxies:\n"
      "  - {name: one, type: ss, server: a.example, port: 443}\n"
      "  - {name: two, type: ss, server: a.example, port: 443}\n"
      "  - {name: three, type: trojan, server: b.example, port: '443'}\n"
      "  - {name: four}\n"
      "proxy-groups: [{name: PROXY, type: url-test, proxies: [one, two, three, four]}]\n";
  auto listed = auto_balancer_members(balancer);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].member_id.size(), 9u);
  EXPECT_EQ(listed[0].member_id[0], 'm');
  // An id is "m" and eight more characters; a repeat of the same server gets "-2" appended, which
  // keeps ids unique within one configuration.
  EXPECT_EQ(listed[1].member_id, listed[0].member_id + "-2");
  EXPECT_NE(listed[2].member_id.substr(0, 9), listed[0].member_id);
  EXPECT_EQ(listed[0].endpoint, "a.example:443");
  EXPECT_EQ(listed[0].display, "a.example:443|ss");
  EXPECT_EQ(listed[2].endpoint, "b.example");  // a quoted port is no number
  EXPECT_EQ(listed[2].display, "b.example:|trojan");
  EXPECT_EQ(listed[3].endpoint, "PROXY-" + listed[3].member_id);  // no server: its name
  EXPECT_EQ(count_proxies_in_yaml(listed[0].config), 1u);

  // The filter takes a bare member id; the group read back below lists it with the "PROXY-"
  // prefix.
  auto built = build_balancer_auto_yaml("auto-3", balancer, std::vector<std::string>{listed[2].member_id});
  ASSERT_TRUE(built) << built.error().display();
  // Already automatic: no balancer any more, yet its members list the same.
  auto again = build_balancer_auto_yaml("auto-3", *built, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "auto group auto-3: the YAML is no balancer");
  auto members = auto_balancer_members(*built);
  ASSERT_EQ(members.size(), 4u);
  // The built text names its proxies after their ids instead of "one" or "two". Equal ids here
  // show that renaming does not change them, so a stored id stays usable after the build.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(members[i].member_id, listed[i].member_id);
  auto spec = std::get<AutoGroupSpec>(find_auto_group_spec(*built));
  EXPECT_EQ(spec.only, std::vector<std::string>{"PROXY-" + listed[2].member_id});
}

TEST(AutoYaml, WriterQuotesTextsThatWouldReadAsOtherValues) {
  auto group = auto_group_entry({"true", "123", "null", "a: b", "- x", "line\nbreak"}, "0x1", std::nullopt,
                                std::nullopt);
  auto text = assemble_clash_yaml({}, group);
  ASSERT_TRUE(text);
  YamlValue doc = parsed(*text);
  const YamlValue& back = group_of(doc);
  // Unquoted, "true", "123" and "null" would come back as a boolean, a number and a null, and
  // is_text would be false. Comparing texts alone would not notice that.
  for (const auto& item : back.find("proxies")->items()) EXPECT_TRUE(item.is_text()) << *text;
  EXPECT_EQ(texts(back.find("proxies")),
            (std::vector<std::string>{"true", "123", "null", "a: b", "- x", "line\nbreak"}));
  EXPECT_TRUE(back.find("key")->is_text());
  // The byte 0xff cannot occur in UTF-8, so the writer refuses the name and the failure arrives as
  // ProtocolUrlParse, unlike the builders' own Clash errors.
  auto bad = assemble_clash_yaml({}, auto_group_entry({"\xff"}, "k", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), records::WgErrorKind::ProtocolUrlParse);
  EXPECT_TRUE(bad.error().text().starts_with("balancer yaml emit: "));
}

}  // namespace
}  // namespace vexo::core::auto_group
