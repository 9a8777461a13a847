/*
 * Feeds whole lists to normalize_rule_list and compares the stored text, or the displayed error,
 * with literal expectations, then checks limits and the smaller helpers directly. The table tests
 * run through normalize, and stored builds the expected text with its header, so a case fixes rule
 * order, rule count and dropped count in one comparison. The case name is printed on failure to
 * tell the rows apart.
 */
#include "core/rule_set/normalize.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/rule_set/rule_set_test_support.hpp"

namespace vexo::rule_set {
namespace {

using namespace test;

std::expected<NormalizedRuleList, NormalizeError> normalize(std::string_view text) {
  return normalize_rule_list(bytes_of(text));
}

// Takes the rule count of the header from the vector, so the expected rules and their number
// cannot disagree. The header is spelled out here instead of calling write_rule_set_header, which
// makes a change of the stored format fail the tests.
std::string stored(std::string_view behavior, std::size_t dropped, const std::vector<std::string>& rules) {
  std::string out = fmt::format("# vexo-rule-set v1 behavior={} rules={} dropped={}\n", behavior, rules.size(),
                                dropped);
  for (const auto& r : rules) out += r + "\n";
  return out;
}

TEST(Normalize, ListsAndTheirStoredText) {
  struct Case {
    std::string name;
    std::string input;
    std::string content;
  };
  // The dropped counts can be traced by hand. In "idna and refusals" the four are 100%.example,
  // bad..name, a.123 and -.-; in "block payload" they are the text with backslashes, true, 123 and
  // it's, while after.example is not counted because "other: key" has already ended the list. In
  // "flow payload" they are *alias and null.
  const std::vector<Case> cases = {
      {"prefixes kept", "Example.com\nEXAMPLE.COM.\n*.third.org\n",
       stored("domain", 0, {"example.com", "*.third.org"})},
      {"bare names",
       "\xEF\xBB\xBF"
       "a.example\r\nb.example\r\n",
       stored("domain", 0, {"+.a.example", "+.b.example"})},
      {"dot prefix", ".a.example\nb.example\n", stored("domain", 0, {".a.example", "+.b.example"})},
      {"idna and refusals", "bücher.example\n100%.example\nbad..name\na.123\n-.-\n",
       stored("domain", 4, {"+.xn--bcher-kva.example"})},
      {"ip list", "1.2.3.4\n2001:DB8::/32\n10.1.2.3/8\n",
       stored("ipcidr", 0, {"1.2.3.4/32", "2001:db8::/32", "10.1.2.3/8"})},
      {"ip and name", "1.2.3.4\nname.example\n",
       stored("classical", 0, {"IP-CIDR,1.2.3.4/32,no-resolve", "DOMAIN-SUFFIX,name.example"})},
      {"classical forms",
       "domain-suffix , Google.COM , Proxy\nDOMAIN,a.example,no-resolve\nGEOIP,cn,NO-RESOLVE\nNETWORK,Udp\n"
       "IP-CIDR6,2001:db8::1/64,no-resolve\nDST-PORT, 80-443\nDOMAIN-KEYWORD,GooG\n+.wild.example\n",
       stored("classical", 0,
              {"DOMAIN-SUFFIX,google.com", "DOMAIN,a.example", "GEOIP,CN,no-resolve", "NETWORK,UDP",
               "IP-CIDR6,2001:db8::1/64,no-resolve", "DST-PORT,80-443", "DOMAIN-KEYWORD,goog",
               "DOMAIN-SUFFIX,wild.example"})},
      {"classical refusals",
       "IP-CIDR,1.2.3.4\nGEOSITE,cn\nMATCH,DIRECT\nDST-PORT,443-80\nPROCESS-NAME,\nDOMAIN-REGEX,a,b\n"
       "DOMAIN-KEYWORD,a b\nGEOIP,CHN\nDOMAIN-REGEX,(\nDOMAIN-REGEX,^ok$\n",
       stored("classical", 9, {"DOMAIN-REGEX,^ok$"})},
      {"control characters", "a.example\nb\texample\n", stored("domain", 1, {"+.a.example"})},
      {"block payload",
       "name: x\npayload:\n  - 'quoted.example'\n  - \"back\\\\slash\"\n  - true\n  - 123\n  - plain.example #note\n"
       "  - 'it''s'\nother: key\n  - after.example\n",
       stored("domain", 4, {"+.quoted.example", "+.plain.example"})},
      {"flow payload", "payload: # list\n [ a.example, 'b.example', *alias, null, \"c.example\" , ]\n trailing",
       stored("domain", 2, {"+.a.example", "+.b.example", "+.c.example"})},
  };
  for (const Case& c : cases) {
    auto got = normalize(c.input);
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds a value. ASSERT also stops before got-> would be used on an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->content, c.content) << c.name;
    EXPECT_EQ(got->format, RuleSetFormat::Text);
  }
}

TEST(Normalize, Failures) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // In "comments only" nothing is counted as dropped, since blank lines and comments are not
  // entries, whereas two known but unhandled kinds count as 2. An MRS stream with a count of 0 has
  // a valid header and so reports no usable rules, not a bad file.
  const std::vector<Case> cases = {
      {"html", "\n\n  <!DOCTYPE html><html>", "not a rule list: an HTML page"},
      {"html after bom", "\xEF\xBB\xBF\xEF\xBB\xBF<html>", "not a rule list: an HTML page"},
      {"not utf-8", "a.example\n\xff\n", "not a rule list: not UTF-8 text"},
      {"nested flow", "payload: [a.example, b.example, [c]]", "not a rule list: flow-style payload must be flat"},
      {"open flow", "payload: [a.example, b.example", "not a rule list: flow-style payload is malformed"},
      {"open quote", "payload: ['a.example", "not a rule list: flow-style payload is malformed"},
      {"comments only", "# a\n// b\n\n", "no usable rules (0 unsupported lines)"},
      {"nothing usable", "GEOSITE,cn\nMATCH,x\n", "no usable rules (2 unsupported lines)"},
      {"empty", "", "no usable rules (0 unsupported lines)"},
      {"mrs behaviour 2", mrs(2, 5), "bad mrs file: unknown MRS behaviour 2"},
      {"mrs count 0", mrs(0, 0), "no usable rules (0 unsupported lines)"},
      {"mrs extra", mrs(0, 5, 1), "bad mrs file: bad MRS header (count 5, extra 1)"},
  };
  for (const Case& c : cases) {
    auto got = normalize(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.error) << c.name;
  }
}

TEST(Normalize, MrsIsKeptAsItIs) {
  // Behaviour 1 with a count of 5: both must come back out of the header, and the content must
  // equal the input byte for byte.
  const std::string stream = mrs(1, 5);
  auto got = normalize(stream);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->content, stream);
  EXPECT_EQ(got->rules, 5u);
  EXPECT_EQ(got->dropped, 0u);
  EXPECT_EQ(got->behavior, RuleSetBehavior::Ipcidr);
  EXPECT_EQ(got->format, RuleSetFormat::Mrs);
}

TEST(Normalize, Limits) {
  // "a.example" and its LF take 10 bytes, so the padding brings the input to exactly 8388608
  // bytes, which is still allowed. The spaces form one blank line and add no entry.
  std::string big = "a.example\n" + std::string(kMaxRuleListInput - 10, ' ');
  auto exact = normalize(big);
  ASSERT_TRUE(exact) << exact.error().display();
  // One more byte passes the limit, and the message reports the size of the input.
  big.push_back(' ');
  auto over = normalize(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "8388609 bytes is over the 8388608-byte limit");

  // The 1001st regular expression is dropped though it is valid.
  std::string regexes;
  // Runs from 0 to 1000, giving 1001 patterns against an allowance of 1000. The last, ^r1000$, is
  // dropped while the list itself succeeds.
  for (int i = 0; i <= 1000; ++i) regexes += fmt::format("DOMAIN-REGEX,^r{}$\n", i);
  auto listed = normalize(regexes);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->rules, 1000u);
  EXPECT_EQ(listed->dropped, 1u);
  EXPECT_EQ(listed->content.find("^r1000$"), std::string::npos);

  std::string classical;
  // Gives 100001 distinct names, one over the cap. The written DOMAIN kind matters: a list of bare
  // names would be a domain list with the higher cap. Unlike the regex allowance, passing this cap
  // fails the whole list.
  for (std::size_t i = 0; i <= kClassicalRuleCap; ++i) classical += fmt::format("DOMAIN,d{}.example\n", i);
  auto capped = normalize(classical);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "more than 100000 rules");
}

TEST(Normalize, Helpers) {
  // Pairs of input and expected name, nullopt for a refusal. Labels of 63 and 64 letters mark both
  // sides of the label limit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"Example.COM.", "example.com"},
      {"localhost", "localhost"},
      {"under_score.example", "under_score.example"},
      {"ÄÖ.example", "xn--4ca0b.example"},
      {"a..b", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"a.123", std::nullopt},
      {"-.example", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {"ü%.example", std::nullopt},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(normalize_domain_name(in), want) << in;
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  // The loop stops at 260 bytes, and the cut at 254 ends in "abcd". No final dot is there to be
  // removed and each label is short, so the total length alone causes the refusal.
  EXPECT_FALSE(normalize_domain_name(long_name.substr(0, 254)));

  // Both ends of the range, spaces around the dash, a leading plus and two equal ports are
  // accepted.
  for (std::string_view ok : {"0", "65535", " 80 - 443 ", "+8", "22-22"}) EXPECT_TRUE(is_port_range(ok)) << ok;
  // "-5" fails because the part before the dash is empty, and "443-80" because the first port is
  // above the second.
  for (std::string_view bad : {"", "65536", "443-80", "a", "1-2-3", "-5"}) EXPECT_FALSE(is_port_range(bad)) << bad;

  EXPECT_EQ(parse_ip_entry("2001:DB8::1"), "2001:db8::1/128");
  EXPECT_EQ(parse_ip_entry("10.1.2.3/8"), "10.1.2.3/8");
  // Prefixes one above the maximum of each family, a short address, a zone name, an empty prefix
  // and a signed one.
  for (std::string_view bad : {"1.2.3.4/33", "::/129", "1.2.3", "fe80::1%eth0", "1.2.3.4/", "1.2.3.4/-1"}) {
    EXPECT_FALSE(parse_ip_entry(bad)) << bad;
  }

  BoundedRuleSet set(2);
  EXPECT_TRUE(set.insert("a"));
  EXPECT_TRUE(set.insert("b"));
  // The set is full by now, yet a text it already holds is accepted; a new one is refused and
  // leaves size and order as they were.
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("c"));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(*set.ordered()[1], "b");
}

}  // namespace
}  // namespace vexo::rule_set
