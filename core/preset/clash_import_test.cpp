/*
 * Feeds short YAML texts to convert_clash_to_preset and compares the rule list, the default action
 * or the error text that comes back. yaml_of builds the text, converted unwraps a success and
 * expect_failure pins down a failure. A conversion that yields no rule is itself an error, so most
 * tests of lines that are left out add one line known to convert and then look for its entry
 * alone.
 */
#include "core/preset/clash_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::core::preset {
namespace {

using records::RuleAction;
using records::WgErrorKind;

// Without this line, a case whose own line is left out would end in "no convertible rules in this
// YAML" and give no record to compare.
constexpr std::string_view kLast = "DOMAIN,last.example,DIRECT";
// What kLast turns into: DOMAIN puts "full:" before the payload and DIRECT gives Direct. The two
// constants have to change together.
const PresetRule kLastRule{"full:last.example", RuleAction::Direct};

// Rules are written as unquoted YAML scalars, so a line that YAML would read differently has to
// bring its own quotes, as the case starting with a comma does. `before` is put in front of
// "rules:" as it stands and must end with a newline.
std::string yaml_of(const std::vector<std::string_view>& rules, std::string_view before = "") {
  std::string out(before);
  out += "rules:\n";
  for (std::string_view rule : rules) {
    out += "  - ";
    out += rule;
    out += "\n";
  }
  return out;
}

// After a failed conversion the empty record lets the caller's comparison go on and fail, instead
// of reading a value that is not there.
PresetRecord converted(const std::string& yaml) {
  auto r = convert_clash_to_preset(yaml, std::nullopt);
  EXPECT_TRUE(r) << yaml << "\n" << (r ? "" : r.error().display());
  return r ? *r : PresetRecord{};
}

// ASSERT_FALSE leaves only this helper, so the calling test still goes on to its next input.
void expect_failure(std::string_view yaml, std::string_view text) {
  auto r = convert_clash_to_preset(yaml, std::nullopt);
  ASSERT_FALSE(r) << yaml;
  EXPECT_EQ(r.error().kind(), WgErrorKind::PresetParse);
  EXPECT_EQ(r.error().text(), text) << yaml;
}

TEST(ClashImport, EachRuleLineConvertsByItsKindAndTarget) {
  struct Case {
    std::string_view line;
    std::optional<PresetRule> rule;  // none: left out
  };
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX,example.com,Auto group", PresetRule{"example.com", RuleAction::Proxy}},
      {"domain-suffix,example.com,direct", PresetRule{"example.com", RuleAction::Direct}},
      {"DOMAIN-SUFFIX,+.example.org,DIRECT", PresetRule{"+.example.org", RuleAction::Direct}},
      {"DOMAIN, a.example ,REJECT", PresetRule{"full:a.example", RuleAction::Block}},
      {"DOMAIN-KEYWORD,ads,REJECT-DROP", PresetRule{"keyword:ads", RuleAction::Block}},
      {"DOMAIN-REGEX,^ads\\.,REJECT-NO-DROP", PresetRule{"regexp:^ads\\.", RuleAction::Block}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", PresetRule{"10.0.0.0/8", RuleAction::Direct}},
      {"IP-CIDR,fd00::/8,Proxy", PresetRule{"fd00::/8", RuleAction::Proxy}},
      {"IP-CIDR6,192.168.0.0/16,Proxy", PresetRule{"192.168.0.0/16", RuleAction::Proxy}},
      {"GEOIP,CN,DIRECT,no-resolve", PresetRule{"geoip:cn", RuleAction::Direct}},
      {"GEOSITE,category-ads-all,REJECT", PresetRule{"geosite:category-ads-all", RuleAction::Block}},
      {"DST-PORT,443,Proxy", PresetRule{"port:443", RuleAction::Proxy}},
      {"PROCESS-NAME,curl.exe,DIRECT", PresetRule{"process:curl.exe", RuleAction::Direct}},
      // No target: the option stands where the target would.
      {"IP-CIDR,10.0.0.0/8,no-resolve", std::nullopt},
      {"IP-CIDR,10.0.0.0/8", std::nullopt},
      // The commas of the nested rules do not shift the target.
      {"AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT", std::nullopt},
      {"OR,((DOMAIN,a.example),(DOMAIN,b.example)),DIRECT", std::nullopt},
      {"SUB-RULE,(NETWORK,TCP),sub", std::nullopt},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", std::nullopt},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,SRC", std::nullopt},
      {"DOMAIN,a.example,PASS", std::nullopt},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", std::nullopt},
      {"NETWORK,UDP,REJECT", std::nullopt},
      {"PROCESS-PATH,/usr/bin/curl,DIRECT", std::nullopt},
      // The entry must check as the kind the line names.
      {"IP-CIDR,example.com,DIRECT", std::nullopt},
      {"DOMAIN-SUFFIX,10.0.0.1,DIRECT", std::nullopt},
      {"DST-PORT,0,DIRECT", std::nullopt},
      {"DOMAIN,,DIRECT", std::nullopt},
      {"',example.com,DIRECT'", std::nullopt},
  };
  // The case's line comes before kLast and entries keep the order of the lines. Comparing the
  // whole list also shows a line that yields an entry of the wrong kind or more than one.
  for (const Case& c : cases) {
    std::vector<PresetRule> expected;
    if (c.rule) expected.push_back(*c.rule);
    expected.push_back(kLastRule);
    EXPECT_EQ(converted(yaml_of({c.line, kLast})).rules, expected) << c.line;
  }
}

TEST(ClashImport, TheRecordCarriesTheFixedFieldsAndTheTrimmedName) {
  const std::string yaml = yaml_of({kLast});
  auto r = convert_clash_to_preset(yaml, "  Work  ");
  ASSERT_TRUE(r);
  // The whole record is compared, so a field not set here must keep its default value in the
  // converted record too.
  PresetRecord expected;
  expected.name = "Work";
  expected.description = "Converted from a Clash classic YAML.";
  expected.geoip_url = kDefaultGeoipUrl;
  expected.geosite_url = kDefaultGeositeUrl;
  expected.rules = {kLastRule};
  expected.default_action = PresetDefault::Direct;
  EXPECT_EQ(*r, expected);

  // An absent name and one of blanks both end up empty after trimming, and so take the same
  // default.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{" \t"}}) {
    auto unnamed = convert_clash_to_preset(yaml, name);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "Imported from Clash");
  }
}

TEST(ClashImport, MatchSetsTheDefaultAndEndsTheRules) {
  // The loop stops at MATCH, so b.example is never read although its line would convert.
  auto after_match = converted(yaml_of({"DOMAIN,a.example,REJECT", "MATCH,Proxy", "DOMAIN,b.example,DIRECT"}));
  EXPECT_EQ(after_match.rules, (std::vector<PresetRule>{{"full:a.example", RuleAction::Block}}));
  EXPECT_EQ(after_match.default_action, PresetDefault::Proxy);

  EXPECT_EQ(converted(yaml_of({kLast, "MATCH,direct"})).default_action, PresetDefault::Direct);
  // The converter picks only Direct or Proxy as the default: a target other than DIRECT gives
  // Proxy, even REJECT.
  EXPECT_EQ(converted(yaml_of({kLast, "MATCH,REJECT"})).default_action, PresetDefault::Proxy);
  EXPECT_EQ(converted(yaml_of({kLast})).default_action, PresetDefault::Direct);

  // A MATCH without a target does not count.
  auto empty_match = converted(yaml_of({"MATCH,", kLast}));
  // An empty MATCH is passed over without ending the loop, so the line after it still converts.
  EXPECT_EQ(empty_match.rules, std::vector<PresetRule>{kLastRule});
  EXPECT_EQ(empty_match.default_action, PresetDefault::Direct);
}

TEST(ClashImport, RuleSetTakesTheUrlOfAnHttpProvider) {
  // `local` fails on its type although it has a URL, and `nourl` on its empty text. `plain` does
  // give its URL, but an http address does not check as a rule list, so the entry is dropped one
  // step later.
  const std::string providers =
      "rule-providers:\n"
      "  ads: {type: http, behavior: domain, url: 'https://lists.example/ads.yaml'}\n"
      "  upper: {type: HTTP, url: 'https://lists.example/upper.yaml'}\n"
      "  local: {type: file, path: ./ads.yaml, url: 'https://lists.example/local.yaml'}\n"
      "  plain: {type: http, url: 'http://lists.example/ads.yaml'}\n"
      "  nourl: {type: http, url: ''}\n";
  auto record = converted(yaml_of({"RULE-SET,ads,REJECT", "RULE-SET,upper,Proxy", "RULE-SET,local,REJECT",
                                   "RULE-SET,plain,REJECT", "RULE-SET,nourl,REJECT", "RULE-SET,missing,REJECT", kLast},
                                  providers));
  EXPECT_EQ(record.rules, (std::vector<PresetRule>{{"https://lists.example/ads.yaml", RuleAction::Block},
                                                   {"https://lists.example/upper.yaml", RuleAction::Proxy},
                                                   kLastRule}));
  // Without providers every RULE-SET line is left out.
  EXPECT_EQ(converted(yaml_of({"RULE-SET,ads,REJECT", kLast})).rules, std::vector<PresetRule>{kLastRule});
}

TEST(ClashImport, MergeKeysResolveBeforeTheRulesAreRead) {
  // Both lookups depend on the merge: "rules" reaches the root only through *base, and `ads` gets
  // its "type: http" only through *remote. Unmerged, the first would fail the conversion and the
  // second would drop the rule.
  const std::string yaml =
      "templates:\n"
      "  remote: &remote {type: http, interval: 86400}\n"
      "  base: &base\n"
      "    rules:\n"
      "      - RULE-SET,ads,REJECT\n"
      "<<: *base\n"
      "rule-providers:\n"
      "  ads:\n"
      "    <<: *remote\n"
      "    url: https://lists.example/ads.yaml\n";
  EXPECT_EQ(converted(yaml).rules, (std::vector<PresetRule>{{"https://lists.example/ads.yaml", RuleAction::Block}}));
}

TEST(ClashImport, ItemsThatAreNotTextsAreSkipped) {
  // A number, a boolean, a sequence, a mapping and a null are each passed over, and the text after
  // them is still converted.
  EXPECT_EQ(converted("rules:\n  - 123\n  - true\n  - [DOMAIN, a.example]\n  - {a: b}\n  - ~\n  - " +
                      std::string(kLast) + "\n")
                .rules,
            std::vector<PresetRule>{kLastRule});
}

TEST(ClashImport, FailsOnlyWithItsThreeTexts) {
  constexpr std::string_view kNoRules = "missing or empty `rules:` block — not a Clash config";
  // A root that is empty or a sequence has no "rules" to find, so it gets this text and not a
  // parser error.
  expect_failure("proxies: []\n", kNoRules);
  expect_failure("rules: {a: b}\n", kNoRules);
  expect_failure("rules: DOMAIN,a.example,DIRECT\n", kNoRules);
  expect_failure("", kNoRules);
  expect_failure("- rules\n", kNoRules);
  // An empty list passes the check for the block and fails only at the end, when no rule was
  // collected.
  expect_failure("rules: []\n", "no convertible rules in this YAML");
  // MATCH ends the loop before the DOMAIN line that would convert, and a default action alone does
  // not make a preset.
  expect_failure(yaml_of({"IP-CIDR,10.0.0.0/8,no-resolve", "MATCH,Proxy", "DOMAIN,a.example,DIRECT"}),
                 "no convertible rules in this YAML");

  // An unclosed sequence, a repeated key and an alias without an anchor. Only the prefix is fixed
  // here, along with some text after it, so the parser's wording may change freely.
  for (std::string_view broken : {"rules: [\n", "rules: []\nrules: []\n", "a: *missing\n"}) {
    auto r = convert_clash_to_preset(broken, std::nullopt);
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(r.error().kind(), WgErrorKind::PresetParse);
    EXPECT_TRUE(r.error().text().starts_with("clash YAML: ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), std::string_view("clash YAML: ").size());
  }
  // A merge key that names no mapping fails in the merge step, with the
  // same prefix.
  auto merge = convert_clash_to_preset("<<: 5\nrules: [MATCH]\n", std::nullopt);
  ASSERT_FALSE(merge);
  EXPECT_TRUE(merge.error().text().starts_with("clash YAML: ")) << merge.error().text();
}

}  // namespace
}  // namespace vexo::core::preset
