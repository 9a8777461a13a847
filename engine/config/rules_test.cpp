#include "engine/config/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Rule line_ok(std::string_view line) {
  auto rule = parse_composite_rule_text(line);
  EXPECT_TRUE(rule.has_value()) << line << ": " << (rule ? "" : rule.error().display());
  return rule ? std::move(*rule) : Rule{};
}

TEST(RuleLine, ReadsEveryKindWithTrimmedFields) {
  struct Case {
    std::string line;
    std::string formatted;  // format_rule of the result
  };
  const Case cases[] = {
      {"DOMAIN,shop.test,P", "DOMAIN,shop.test,P"},
      {"  DOMAIN-SUFFIX ,  shop.test\t,  PROXY  ", "DOMAIN-SUFFIX,shop.test,PROXY"},
      // A no-break space around a field is white space as well.
      {"DOMAIN-KEYWORD,\u00a0goo\u00a0,P\u3000", "DOMAIN-KEYWORD,goo,P"},
      {"DOMAIN,Shop.Test,P", "DOMAIN,Shop.Test,P"},
      {"DOMAIN,P", "DOMAIN,,P"},
      {"GEOIP,CN,DIRECT", "GEOIP,CN,DIRECT"},
      {"GEOIP,CN,DIRECT,no-resolve", "GEOIP,CN,DIRECT,no-resolve"},
      {"GEOIP,CN,DIRECT,No-Resolve", "GEOIP,CN,DIRECT"},
      {"GEOSITE,category-ads,REJECT", "GEOSITE,category-ads,REJECT"},
      {"IP-CIDR,10.0.0.0/8,P", "IP-CIDR,10.0.0.0/8,P"},
      {"IP-CIDR,10.0.0.0/8,P,foo,no-resolve,bar", "IP-CIDR,10.0.0.0/8,P,no-resolve"},
      {"IP-CIDR6,2001:db8::/32,P", "IP-CIDR,2001:db8::/32,P"},
      {"IP-CIDR6,10.0.0.0/8,P", "IP-CIDR,10.0.0.0/8,P"},
      {"IP-CIDR,10.1.2.3/8,P", "IP-CIDR,10.1.2.3/8,P"},
      {"SRC-IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "SRC-IP-CIDR,192.168.0.0/16,DIRECT,no-resolve"},
      {"DST-PORT,443,P", "DST-PORT,443,P"},
      {"DST-PORT,8000-8080,P", "DST-PORT,8000-8080,P"},
      {"SRC-PORT, 80 - 90 ,P", "SRC-PORT,80-90,P"},
      {"DST-PORT,+443,P", "DST-PORT,443,P"},
      {"DST-PORT,0-65535,P", "DST-PORT,0-65535,P"},
      {"PROCESS-NAME,Chrome.exe,P", "PROCESS-NAME,Chrome.exe,P"},
      {"PROCESS-PATH,\\program files\\,P", "PROCESS-PATH,\\program files\\,P"},
      {"RULE-SET,ads,REJECT", "RULE-SET,ads,REJECT"},
      {"MATCH,DIRECT", "MATCH,DIRECT"},
      {"MATCH,ignored,DIRECT", "MATCH,DIRECT"},
      {"NETWORK,udp,P", "NETWORK,UDP,P"},
      {"NETWORK,UDP,P", "NETWORK,UDP,P"},
      {"NETWORK,tcp,P", "NETWORK,TCP,P"},
      {"DOMAIN-REGEX,^ads\\..*$,REJECT", "DOMAIN-REGEX,^ads\\..*$,REJECT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rule(line_ok(c.line)), c.formatted) << c.line;
  }
}

TEST(RuleLine, RecordsHoldTheParsedPayload) {
  auto ports = line_ok("DST-PORT,443,P");
  EXPECT_EQ(ports.condition, RuleCondition(DstPortRule{{443, 443}}));
  EXPECT_EQ(ports.target, "P");

  auto net = line_ok("IP-CIDR,2001:db8::/32,P");
  const auto& cidr = std::get<IpCidrRule>(net.condition);
  EXPECT_TRUE(cidr.network.v6);
  EXPECT_EQ(cidr.network.prefix, 32);
  EXPECT_FALSE(cidr.no_resolve);

  // The two MATCH forms make the same rule.
  EXPECT_EQ(line_ok("MATCH,DIRECT"), line_ok("MATCH , whatever , DIRECT"));

  auto regex = line_ok("DOMAIN-REGEX,^ads\\.,REJECT");
  const auto& re = std::get<DomainRegexRule>(regex.condition);
  ASSERT_NE(re.regex, nullptr);
  EXPECT_TRUE(re2::RE2::PartialMatch("ads.example", *re.regex));
  EXPECT_FALSE(re2::RE2::PartialMatch("example.ads", *re.regex));
  // Letter case does not matter in host names.
  EXPECT_TRUE(re2::RE2::PartialMatch("ADS.example", *re.regex));

  EXPECT_EQ(line_ok("DOMAIN,P").condition, RuleCondition(DomainRule{""}));
}

TEST(RuleLine, CompositeLinesKeepTheirInnerText) {
  struct Case {
    std::string line;
    std::string kind;
    std::string payload;
    std::string target;
  };
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", "AND", "((DOMAIN,a.test),(NETWORK,UDP))", "P"},
      // Any letter case makes a line composite; the kind keeps it.
      {"and,((DOMAIN,a.test),(DST-PORT,443)),P", "and", "((DOMAIN,a.test),(DST-PORT,443))", "P"},
      {" NOT , ((DST-PORT,22)) , REJECT ", "NOT", "((DST-PORT,22))", "REJECT"},
      {"Or,x,y", "Or", "x", "y"},
      // The payload is not checked here: the router expands it.
      {"OR,,P", "OR", "", "P"},
  };
  for (const auto& c : cases) {
    auto rule = line_ok(c.line);
    EXPECT_EQ(rule.condition, RuleCondition(Composite{c.kind, c.payload})) << c.line;
    EXPECT_EQ(rule.target, c.target) << c.line;
    EXPECT_EQ(rule_kind_text(rule), c.kind);
  }
  // parse_rule takes the composite kinds in any letter case too, like the
  // line reader, and keeps the spelling.
  auto direct = parse_rule("AND", "((DOMAIN,a))", "P");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->condition, RuleCondition(Composite{"AND", "((DOMAIN,a))"}));
  auto lower = parse_rule("and", "((DOMAIN,a))", "P");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->condition, RuleCondition(Composite{"and", "((DOMAIN,a))"}));
  EXPECT_FALSE(parse_rule("Match", "", "P").has_value());
}

TEST(RuleLine, FailsWithTheFixedTexts) {
  struct Case {
    std::string line;
    EngineErrorKind kind;
    std::string text;
  };
  const auto Invalid = EngineErrorKind::InvalidConfig;
  const Case cases[] = {
      {"MATCHDIRECT", Invalid, "invalid rule line: MATCHDIRECT"},
      {"", Invalid, "invalid rule line: "},
      {"AND", Invalid, "invalid rule line: AND"},
      {"AND,x", Invalid, "composite rule needs at least 2 commas: AND,x"},
      {" not ,P", Invalid, "composite rule needs at least 2 commas:  not ,P"},
      {"domain,shop.test,P", Invalid, "unsupported rule type: domain"},
      {"Match,P", Invalid, "unsupported rule type: Match"},
      {"IP-CIDR4,10.0.0.0/8,P", Invalid, "unsupported rule type: IP-CIDR4"},
      {"DST-PORT,70000,P", Invalid, "invalid port: 70000"},
      {"DST-PORT,8080-8000,P", Invalid, "invalid port: 8080-8000"},
      {"DST-PORT,P", Invalid, "invalid port: "},
      {"SRC-PORT,80-,P", Invalid, "invalid port: 80-"},
      {"SRC-PORT,-80,P", Invalid, "invalid port: -80"},
      {"SRC-PORT,1-2-3,P", Invalid, "invalid port: 1-2-3"},
      {"DST-PORT,http,P", Invalid, "invalid port: http"},
      {"NETWORK,Udp,P", Invalid, "invalid network type: Udp, expected TCP or UDP"},
      {"NETWORK,icmp,P", Invalid, "invalid network type: icmp, expected TCP or UDP"},
      {"IP-CIDR,10.0.0.1,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"IP-CIDR,10.0.0.0/33,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"IP-CIDR6,::/129,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"IP-CIDR,10.0.0.0/,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"IP-CIDR,10.0.0.0/+8,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"SRC-IP-CIDR,[::1]/128,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
      {"IP-CIDR,example.com/8,P", EngineErrorKind::IpNet, "invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    auto rule = parse_composite_rule_text(c.line);
    ASSERT_FALSE(rule.has_value()) << c.line;
    EXPECT_EQ(rule.error().kind(), c.kind) << c.line;
    EXPECT_EQ(rule.error().text(), c.text) << c.line;
  }
}

TEST(RuleLine, BadPatternGivesTheCompilerText) {
  auto rule = parse_composite_rule_text("DOMAIN-REGEX,(abc,P");
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().kind(), EngineErrorKind::InvalidConfig);
  EXPECT_THAT(rule.error().text(), HasSubstr("missing )"));
}

TEST(RuleLine, ConversionWrapsTheFullDisplayText) {
  auto invalid = read_rule_line("MATCHDIRECT");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), EngineErrorKind::InvalidConfig);
  EXPECT_EQ(invalid.error().display(), "invalid config: invalid config: invalid rule line: MATCHDIRECT");

  auto net = read_rule_line("IP-CIDR,10.0.0.1,P");
  ASSERT_FALSE(net.has_value());
  EXPECT_EQ(net.error(), EngineError::InvalidConfig("invalid IP address syntax"));

  // Lines after MATCH stay; the first failing line ends the reading.
  std::vector<std::string> lines{"DOMAIN,a.test,P", "MATCH,DIRECT", "DOMAIN,b.test,P"};
  auto rules = read_rule_lines(lines);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ(format_rule((*rules)[2]), "DOMAIN,b.test,P");
  lines.insert(lines.begin() + 1, "NETWORK,Udp,P");
  auto failed = read_rule_lines(lines);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "invalid config: invalid network type: Udp, expected TCP or UDP");
}

TEST(IpNetworkText, RoundTrips) {
  for (const char* text : {"10.0.0.0/8", "0.0.0.0/0", "255.255.255.255/32", "2001:db8::/32", "::/0", "::1/128"}) {
    auto net = parse_ip_network(text);
    ASSERT_TRUE(net.has_value()) << text;
    EXPECT_EQ(net->to_string(), text);
  }
}

// ---------------------------------------------------------------- rule providers

std::expected<RuleProviderDef, EngineError> convert(std::string_view name, std::string_view yaml) {
  return convert_rule_provider(name, document(yaml));
}

TEST(RuleProviderCompletion, AddsIntervalAndPath) {
  auto http = convert("ads", "type: http\nurl: https://example.com/rules/ads.yaml\nbehavior: domain\n");
  ASSERT_TRUE(http.has_value()) << http.error().display();
  const auto& h = std::get<HttpRuleProvider>(*http);
  EXPECT_EQ(h.interval, 0u);
  EXPECT_EQ(h.path, "rules/a3c5d4e34db16bf2e84d51bf6e375dca");
  EXPECT_EQ(h.format, std::nullopt);

  // No "url": the name is digested.
  auto file = convert("local-rules", "type: file\nbehavior: classical\nformat: text\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& f = std::get<FileRuleProvider>(*file);
  EXPECT_EQ(f.path, "rules/1b8c35b2d3a33cced026e380b52d11f2");
  EXPECT_EQ(f.interval, std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.format, RuleSetFormat::Text);

  // A "url" that is not text is no source either.
  auto odd = convert("r", "type: file\nurl: 5\nbehavior: domain\n");
  ASSERT_TRUE(odd.has_value()) << odd.error().display();
  EXPECT_EQ(std::get<FileRuleProvider>(*odd).path, "rules/4b43b0aee35624cd95b910189b3dc231");

  auto kept = convert("r", "type: http\nurl: https://e.test/x\nbehavior: ipcidr\npath: ./mine.yaml\ninterval: 3600\n");
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(std::get<HttpRuleProvider>(*kept).path, "./mine.yaml");
  EXPECT_EQ(std::get<HttpRuleProvider>(*kept).interval, 3600u);
}

TEST(RuleProviderCompletion, ReplacesTheEntryName) {
  YamlValue entry = document("name: other\ntype: inline\nbehavior: domain\npayload: [a.test]\n");
  complete_rule_provider(entry, "mine");
  ASSERT_NE(entry.find("name"), nullptr);
  EXPECT_EQ(entry.find("name")->scalar_text(), "mine");
  EXPECT_TRUE(entry.find("name")->is_text());
  EXPECT_THAT(entry.find("path")->scalar_text(), StartsWith("rules/"));
}

TEST(RuleProviderCompletion, InlineRulesUnderEitherKey) {
  auto a = convert("r", "type: inline\nbehavior: domain\npayload: [a.test, b.test]\n");
  auto b = convert("r", "type: inline\nbehavior: domain\ninline_rules: [a.test, b.test]\n");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::get<InlineRuleProvider>(*a).inline_rules, (std::vector<std::string>{"a.test", "b.test"}));
}

TEST(RuleProviderCompletion, FailuresNameTheProvider) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"type: inline\nbehavior: domain\npayload: [a]\ninline_rules: [b]\n",
       "invalid rule provider r: invalid config: invalid config for r at line 4, column 1 while parsing r: duplicate field `inline_rules` (given as `payload` and `inline_rules`)"},
      {"type: http\nurl: https://e.test/x\nbehavior: Domain\n",
       "invalid rule provider r: invalid config: invalid config for r at line 3, column 11 while parsing r: behavior: unknown variant `Domain`, expected one of `domain`, `ipcidr`, `classical`"},
      {"type: inline\nbehavior: domain\n",
       "invalid rule provider r: invalid config: invalid config for r at line 1, column 1 while parsing r: missing field `inline_rules`"},
      {"type: ftp\nbehavior: domain\n",
       "invalid rule provider r: invalid config: invalid config for r at line 1, column 7 while parsing r: type: unknown variant `ftp`, expected one of `http`, `file`, `inline`"},
  };
  for (const auto& c : cases) {
    auto def = convert("r", c.yaml);
    ASSERT_FALSE(def.has_value()) << c.yaml;
    EXPECT_EQ(def.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_EQ(def.error().text(), c.text) << c.yaml;
  }
}

TEST(RuleProviderCompletion, UnparsableUrlIsAnErrorNotACrash) {
  for (const char* url : {"not a url?token=s3cret", "http://", "https:///only-path?token=s3cret", "://nohost",
                          "http://exa mple.test/?token=s3cret"}) {
    auto def = convert("r", fmt::format("type: http\nurl: \"{}\"\nbehavior: domain\n", url));
    ASSERT_FALSE(def.has_value()) << url;
    EXPECT_EQ(def.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_THAT(
        def.error().text(),
        StartsWith("invalid rule provider r: invalid config: error while parsing r: `url` is not a valid URL: "))
        << url;
    EXPECT_THAT(def.error().text(), Not(HasSubstr("s3cret")));
  }
}

TEST(RuleProviderCompletion, ConvertsEveryEntry) {
  NamedSections sections;
  sections.emplace_back("a", document("type: inline\nbehavior: domain\npayload: [x]\n"));
  sections.emplace_back("b", document("type: file\nbehavior: classical\n"));
  auto all = convert_rule_providers(sections);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FileRuleProvider>(all->at("b")));

  sections.emplace_back("c", document("type: file\n"));
  auto failed = convert_rule_providers(sections);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), StartsWith("invalid rule provider c: "));
}

}  // namespace
}  // namespace vexo::engine::config
