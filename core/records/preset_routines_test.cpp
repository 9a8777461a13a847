/*
 * Exercises the preset routines with small inputs and exact expected results. The rule check and
 * the proxy summary are passed in as fake_classify and fake_summarize, so expectations that depend
 * on them follow the fakes, for example that an entry with a comma is invalid. The group order
 * tests run rule lists through rule_pair_counts and then legacy_group_order, or fill the count
 * table by hand to reach ties. The tests share no state and can run in any order.
 */
#include "core/records/preset_routines.hpp"

#include <gtest/gtest.h>

#include "core/records/preset_routines_test_fakes.hpp"

namespace vexo::core::records {
namespace {

using engine::schema::parse_yaml;
using testing::fake_classify;
using testing::fake_summarize;
using Order = std::array<std::string_view, 3>;

// One entry serves for every rule because these cases vary only the actions; fake_classify accepts
// "example.com" as a domain suffix, so each rule is counted.
std::vector<PresetRule> rules_of(std::initializer_list<RuleAction> actions) {
  std::vector<PresetRule> out;
  for (RuleAction a : actions) out.push_back({"example.com", a});
  return out;
}

Order order_of(const std::vector<PresetRule>& rules) {
  return legacy_group_order(rule_pair_counts(rules, fake_classify));
}

// A pair is an earlier and a later rule, and an order's score is the number of pairs it puts the
// other way round. For Direct, Proxy, Proxy, Block, Direct the orders direct-proxy-block,
// proxy-block-direct and proxy-direct-block score 3 and the other three 5, so the tie decides for
// the first of them. Without rules all six score 0, which gives block-direct-proxy.
TEST(PresetRoutines, LegacyGroupOrderKeepsTheFewestPairsReversed) {
  using enum RuleAction;
  struct Case {
    std::vector<PresetRule> rules;
    Order order;
  };
  const std::vector<Case> cases = {
      {{}, {"block", "direct", "proxy"}},
      {rules_of({Proxy, Block}), {"direct", "proxy", "block"}},  // orders 1-3 score 1, 4-6 score 0
      {rules_of({Block, Proxy, Direct}), {"block", "proxy", "direct"}},
      {rules_of({Proxy, Proxy}), {"block", "direct", "proxy"}},
      {rules_of({Proxy, Direct, Block}), {"proxy", "direct", "block"}},
      {rules_of({Direct, Proxy, Proxy, Block, Direct}), {"direct", "proxy", "block"}},
      // A refused entry is not counted: only block, direct remain.
      {{{"a,b", Proxy}, {"example.com", Block}, {"geoip:ru", Direct}}, {"block", "direct", "proxy"}},
      // Port rules count like any other.
      {{{"port:443", Proxy}, {"port:53", Direct}}, {"block", "proxy", "direct"}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(c.rules), c.order) << c.rules.size();
}

// The orders are numbered alphabetically, from 1, block-direct-proxy, to 6, proxy-direct-block.
// The three counts below form a cycle, so no order can score 0 and the tie at 1 between orders 2,
// 3 and 6 decides.
TEST(PresetRoutines, LegacyGroupOrderTiesGoToTheEarlierOrder) {
  PairCounts c{};
  // The explicit reference return type lets the assignments below write into c. The casts are
  // needed because a scoped enum does not convert to an index by itself.
  auto at = [&](RuleAction a, RuleAction b) -> std::uint64_t& {
    return c[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
  };
  using enum RuleAction;
  // Scores: order 1: 2, order 2: 1, order 3: 1, order 4: 2, order 5: 2, order 6: 1.
  at(Direct, Block) = 1;
  at(Proxy, Direct) = 1;
  at(Block, Proxy) = 1;
  EXPECT_EQ(legacy_group_order(c), (Order{"block", "proxy", "direct"}));
  // Pairs of one action never count, however many.
  PairCounts same{};
  // Index 2 is Proxy. A pair inside one group cannot be reversed by moving groups, so all six
  // orders still tie at 0.
  same[2][2] = 1000;
  EXPECT_EQ(legacy_group_order(same), (Order{"block", "direct", "proxy"}));
}

TEST(PresetRoutines, RulePairCountsCountEveryEarlierRule) {
  using enum RuleAction;
  // The first index is the earlier rule's action, the second the later one's, with Block 0, Direct
  // 1 and Proxy 2. Four rules make 4 * 3 / 2 = 6 pairs, and the expected counts add up to 6.
  auto c = rule_pair_counts(rules_of({Block, Proxy, Block, Direct}), fake_classify);
  EXPECT_EQ(c[0][0], 1u);  // block, block
  EXPECT_EQ(c[0][2], 1u);  // block, proxy
  EXPECT_EQ(c[2][0], 1u);  // proxy, block
  EXPECT_EQ(c[0][1], 2u);  // two blocks before the direct
  EXPECT_EQ(c[2][1], 1u);
  EXPECT_EQ(c[1][0] + c[1][2] + c[1][1] + c[2][2], 0u);
}

TEST(PresetRoutines, RulesFromApi) {
  std::vector<ApiRule> good = {{"geoip:ru", "direct"}, {" Example.COM ", "proxy"}, {"port:25", "block"}};
  auto rules = rules_from_api(good);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (std::vector<PresetRule>{{"geoip:ru", RuleAction::Direct},
                                             {" Example.COM ", RuleAction::Proxy},  // entry unchanged
                                             {"port:25", RuleAction::Block}}));
  auto empty = rules_from_api({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Bad {
    std::string action;
    std::string text;
  };
  for (const auto& c : std::vector<Bad>{
           {"Block", R"(rule action must be block, direct or proxy, got "Block")"},
           {"proxy ", R"(rule action must be block, direct or proxy, got "proxy ")"},
           {"", R"(rule action must be block, direct or proxy, got "")"},
       }) {
    // The bad action sits between a valid one and another bad one, so the error text shows that
    // the first bad action in list order is reported. The cases also pin that actions are matched
    // by exact case and without trimming.
    std::vector<ApiRule> list = {{"a.example", "direct"}, {"b.example", c.action}, {"c.example", "bogus"}};
    auto r = rules_from_api(list);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().kind(), WgErrorKind::PresetParse);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(PresetRoutines, RuleListLines) {
  using Views = std::vector<std::string_view>;
  // Kept in a named string because the returned views point into it and their addresses are
  // compared below; a temporary would be gone after the call.
  const std::string text = "# comment\n\n   \n// other comment\nexample.com\r\n";
  auto lines = rule_list_lines(text);
  EXPECT_EQ(lines, Views{"example.com"});
  // Parts of the given text, nothing copied.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(lines[0].data(), text.data());
  EXPECT_LE(lines[0].data() + lines[0].size(), text.data() + text.size());

  // An indented "#" line is still a comment, and white space around a kept line is cut off. A
  // single "/" starts no comment, so "/x" stays.
  EXPECT_EQ(rule_list_lines("  # indented\n\tfull:a.example \n+.b.example\n/x"),
            (Views{"full:a.example", "+.b.example", "/x"}));
  EXPECT_EQ(rule_list_lines(""), Views{});
  EXPECT_EQ(rule_list_lines("last"), Views{"last"});
}

TEST(PresetRoutines, GeoipTagsOfRules) {
  // The geosite entry is of another kind, and "geoip:" and "a,b" are refused by the fake, which
  // leaves the trimmed "ru" and "private" in input order.
  std::vector<std::string> entries = {"geosite:youtube", "geoip: ru ", "geoip:", "a,b", "geoip:private"};
  EXPECT_EQ(geoip_tags_of_rules(entries, fake_classify), (std::vector<std::string>{"ru", "private"}));
  EXPECT_TRUE(geoip_tags_of_rules({}, fake_classify).empty());
}

TEST(PresetRoutines, LinkAuthority) {
  struct Case {
    std::string link;
    std::optional<std::string> authority;
  };
  const std::vector<Case> cases = {
      {"vless://uuid@host.example:443/path?type=ws#DE 1", "host.example:443"},
      {"trojan://pass@[2001:db8::1]:443?sni=x#n", "[2001:db8::1]:443"},
      {"ss://YWVzOmtleQ==@h.example:8388", "h.example:8388"},
      {"ss://YWVz/a2V5@h.example:8388#x", "h.example:8388"},       // "/" in base64 user information
      {"https://a:b@c@Host.Example:8443/x", "Host.Example:8443"},  // the last "@", no case change
      {"vless://", std::nullopt},
      {"vless://u@/path", std::nullopt},
      {"", std::nullopt},
      {"host.example:80/x", "host.example:80"},  // no "://": from the start
      {"h.example#frag", "h.example"},
      {" sp.example :1 ", " sp.example :1 "},  // no trimming
      // An "@" in the display name is not user information.
      {"vless://uuid@de.example:443?security=tls#DE @channel", "de.example:443"},
      {"vless://uuid@nl.example:443#NL @channel", "nl.example:443"},
      {"trojan://p@fr.example:443#a@b@c", "fr.example:443"},
      {"vmess://host.example:1#x@y", "host.example:1"},
  };
  for (const auto& c : cases) {
    auto a = link_authority(c.link);
    // Both sides are compared as optional strings, so a missing authority differs from an empty
    // one.
    EXPECT_EQ(a ? std::optional<std::string>(*a) : std::nullopt, c.authority) << c.link;
  }
}

// Uses EXPECT because ASSERT macros work only in functions returning void. After a parse failure
// the test is already marked failed and goes on with a default value.
YamlValue mapping(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  return doc ? std::move(*doc) : YamlValue();
}

TEST(PresetRoutines, BalancerMemberOfMapping) {
  auto member = balancer_member_of_mapping(
      mapping("{name: PROXY-m0a1b2c3d, type: vless, server: h.example, port: 443}"), fake_summarize);
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, (BalancerMember{"m0a1b2c3d", "h.example:443", "vless", "h.example:443|vless",
                                     "proxies: [PROXY-m0a1b2c3d]"}));

  // The quotes make the port a text, which does not count as a port number: the display keeps an
  // empty place after the colon and the endpoint is the bare host.
  auto quoted_port = balancer_member_of_mapping(mapping("{name: PROXY-m1-2, type: ss, server: h.example, port: '443'}"),
                                                fake_summarize);
  ASSERT_TRUE(quoted_port);
  EXPECT_EQ(quoted_port->member_id, "m1-2");
  EXPECT_EQ(quoted_port->display, "h.example:|ss");
  EXPECT_EQ(quoted_port->endpoint, "h.example");

  // Without a server the fake summary uses the proxy's name as the endpoint.
  auto no_server = balancer_member_of_mapping(mapping("{name: PROXY-x}"), fake_summarize);
  ASSERT_TRUE(no_server);
  EXPECT_EQ(no_server->endpoint, "PROXY-x");
  EXPECT_EQ(no_server->display, ":|");

  // In turn: another name, the prefix in lower case, no name, a name that is not a text, and a
  // document that is not a mapping.
  for (std::string_view yaml : {"{name: DIRECT}", "{name: proxy-x}", "{server: h}", "{name: [PROXY-x]}", "[1]"}) {
    EXPECT_FALSE(balancer_member_of_mapping(mapping(yaml), fake_summarize)) << yaml;
  }
  // "PROXY-" alone is a member with an empty id.
  auto bare = balancer_member_of_mapping(mapping("{name: PROXY-}"), fake_summarize);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->member_id, "");
}

TEST(PresetRoutines, MemberInFilter) {
  MemberFilter filter = {"Germany", "nl"};
  EXPECT_TRUE(member_in_filter({"Germany", "vless://a"}, filter));
  EXPECT_FALSE(member_in_filter({"germany", "vless://a"}, filter));
  EXPECT_FALSE(member_in_filter({"Germany ", "vless://a"}, filter));
  // An empty filter admits nothing; it does not mean "no restriction".
  EXPECT_FALSE(member_in_filter({"Germany", "vless://a"}, MemberFilter{}));
}

}  // namespace
}  // namespace vexo::core::records
