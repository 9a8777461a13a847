#include "engine/config/providers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config/config_test_support.hpp"

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kHealth =
    "health-check: {enable: true, url: 'http://www.gstatic.com/generate_204', interval: 600}\n";

TEST(ProxyProvider, ReadsBothKinds) {
  auto http = load_proxy_provider_def(document(std::string("name: p\ntype: http\nurl: https://sub.test/x?token=t\n"
                                                           "interval: 3600\npath: ./p.yaml\n") +
                                               std::string(kHealth)));
  ASSERT_TRUE(http.has_value()) << http.error().display();
  const auto& h = std::get<OutboundHttpProvider>(*http);
  EXPECT_EQ(h.url, "https://sub.test/x?token=t");
  EXPECT_EQ(h.interval, 3600u);
  EXPECT_EQ(h.path, "./p.yaml");
  EXPECT_EQ(h.health_check, (HealthCheck{true, "http://www.gstatic.com/generate_204", 600, std::nullopt}));

  // "interval" is optional for a file; the health check may be a list.
  auto file = load_proxy_provider_def(
      document("name: p\ntype: file\npath: ./p.yaml\nhealth-check: [false, 'http://t.test/', 300, true]\n"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& f = std::get<OutboundFileProvider>(*file);
  EXPECT_EQ(f.interval, std::nullopt);
  EXPECT_EQ(f.health_check, (HealthCheck{false, "http://t.test/", 300, true}));
}

TEST(ProxyProvider, ReaderErrorsNameTheKey) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"type: http\nurl: https://a.test/\ninterval: 1\npath: p\n", "missing field `health-check`"},
      {"type: file\nhealth-check: [true, u, 1, false]\n", "missing field `path`"},
      {"type: http\nurl: https://a.test/\ninterval: '3600'\npath: p\nhealth-check: [true, u, 1, false]\n",
       "interval: "},
      {"type: file\npath: p\nhealth-check: {enable: true, url: u, interval: '600'}\n", "health-check: interval: "},
      {"type: file\npath: p\nhealth-check: {enable: true, url: u}\n", "`interval`"},
      {"path: p\n", "missing field `type`"},
      {"type: HTTP\n", "unknown variant `HTTP`, expected one of `http`, `file`"},
      {"type: 5\n", "type: "},
      {"- a\n", "a mapping"},
  };
  for (const auto& c : cases) {
    auto def = read_outbound_proxy_provider_def(document(c.yaml));
    ASSERT_FALSE(def.has_value()) << c.yaml;
    EXPECT_THAT(def.error().message, HasSubstr(c.message)) << c.yaml;
    EXPECT_TRUE(def.error().mark.has_value()) << c.yaml;
  }
}

TEST(ProxyProvider, LoaderWordsErrorsWithTheName) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"type: file\npath: p\n", "missing field `name` in outbound proxy provider"},
      {"name: 5\ntype: file\npath: p\n", "missing field `name` in outbound proxy provider"},
      {"name: p\ntype: file\npath: p\n",
       "invalid config for p at line 1, column 1 while parsing p: missing field `health-check`"},
      {"name: p\ntype: gopher\n",
       "invalid config for p at line 2, column 7 while parsing p: type: unknown variant `gopher`, expected one of `http`, `file`"},
  };
  for (const auto& c : cases) {
    auto def = load_proxy_provider_def(document(c.yaml));
    ASSERT_FALSE(def.has_value()) << c.yaml;
    EXPECT_EQ(def.error(), EngineError::InvalidConfig(c.text)) << c.yaml;
  }
}

TEST(ProxyProvider, UnparsableUrlIsInvalidConfig) {
  for (const char* url : {"", "sub.test/list?token=s3cret", "http://", "http:///path?token=s3cret",
                          "https://bad host/?token=s3cret", "http://[::1/?token=s3cret", "%zz"}) {
    auto def = load_proxy_provider_def(
        document(fmt::format("name: p\ntype: http\nurl: \"{}\"\ninterval: 1\npath: p\n{}", url, kHealth)));
    ASSERT_FALSE(def.has_value()) << url;
    EXPECT_EQ(def.error().kind(), EngineErrorKind::InvalidConfig) << url;
    EXPECT_THAT(def.error().text(), StartsWith("error while parsing p: `url` is not a valid URL: ")) << url;
    EXPECT_THAT(def.error().text(), Not(HasSubstr("s3cret"))) << url;
  }
  for (const char* url :
       {"https://sub.test/list?token=s3cret&x=1", "http://127.0.0.1:8080/p", "http://[::1]/p", "file:///etc/p.yaml"}) {
    EXPECT_EQ(provider_url_problem(url), std::nullopt) << url;
  }
}

TEST(ProxyProvider, ConversionUsesTheKeyAsName) {
  NamedSections sections;
  sections.emplace_back("sub", document("name: other\ntype: file\npath: p\nhealth-check: [true, u, 1, false]\n"));
  auto all = convert_proxy_providers(sections);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->count("sub"), 1u);

  sections.emplace_back("bad", document("name: other\ntype: file\n"));
  auto failed = convert_proxy_providers(sections);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().text(),
      "invalid proxy provider bad: invalid config: invalid config for bad at line 1, column 1 while parsing bad: missing field `path`");
}

TEST(ProxyProvider, SetEntryNameReplacesOrAdds) {
  YamlValue with = document("name: old\ntype: file\n");
  set_entry_name(with, "new");
  EXPECT_EQ(with.entries().size(), 2u);
  EXPECT_EQ(with.find("name")->scalar_text(), "new");
  // A name that looks like a number stays text.
  YamlValue without = document("type: file\n");
  set_entry_name(without, "123");
  ASSERT_NE(without.find("name"), nullptr);
  EXPECT_TRUE(without.find("name")->is_text());
}

TEST(RuleProviderDefinition, ReadsTheRecordAsItStands) {
  auto http = read_rule_provider_def(document("type: http\nurl: u\nbehavior: domain\npath: p\n"));
  ASSERT_FALSE(http.has_value());
  EXPECT_THAT(http.error().message, HasSubstr("missing field `interval`"));

  auto file = read_rule_provider_def(document("type: file\npath: p\nbehavior: ipcidr\nformat: mrs\n"));
  ASSERT_TRUE(file.has_value()) << format_read_error(file.error());
  EXPECT_EQ(std::get<FileRuleProvider>(*file).interval, std::nullopt);
  EXPECT_EQ(std::get<FileRuleProvider>(*file).format, RuleSetFormat::Mrs);

  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"type: file\npath: p\nbehavior: Domain\n",
       "unknown variant `Domain`, expected one of `domain`, `ipcidr`, `classical`"},
      {"type: file\npath: p\nbehavior: domain\nformat: json\n",
       "unknown variant `json`, expected one of `yaml`, `text`, `mrs`"},
      {"type: inline\npath: p\nbehavior: domain\n", "missing field `inline_rules`"},
      {"type: inline\npath: p\nbehavior: domain\npayload: a.test\n", "inline_rules: "},
      {"type: inline\npath: p\nbehavior: domain\npayload: []\ninline_rules: []\n", "duplicate field `inline_rules`"},
      {"type: remote\n", "expected one of `http`, `file`, `inline`"},
  };
  for (const auto& c : cases) {
    auto def = read_rule_provider_def(document(c.yaml));
    ASSERT_FALSE(def.has_value()) << c.yaml;
    EXPECT_THAT(def.error().message, HasSubstr(c.message)) << c.yaml;
  }
  EXPECT_EQ(rule_set_behavior_text(RuleSetBehavior::Classical), "classical");
  EXPECT_EQ(rule_set_format_text(RuleSetFormat::Yaml), "yaml");
}

TEST(RuleProviderDefinition, YamlRuleSetNeedsPayload) {
  auto rules = read_yaml_rule_set(document("payload:\n  - DOMAIN,a.test\n  - '+.b.test'\nother: 1\n"));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(*rules, (std::vector<std::string>{"DOMAIN,a.test", "+.b.test"}));
  EXPECT_FALSE(read_yaml_rule_set(document("rules: []\n")).has_value());
  EXPECT_FALSE(read_yaml_rule_set(document("")).has_value());
}

TEST(InboundProvider, LoadsAndWordsErrors) {
  auto http = load_inbound_provider_def(
      document("name: ib\ntype: http\nurl: https://a.test/l\ninterval: 60\npath: l\n"));
  ASSERT_TRUE(http.has_value()) << http.error().display();
  EXPECT_EQ(std::get<InboundHttpProvider>(*http), (InboundHttpProvider{"https://a.test/l", 60, "l"}));

  auto file = load_inbound_provider_def(document("name: ib\ntype: file\npath: l\n"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::get<InboundFileProvider>(*file), (InboundFileProvider{"l", std::nullopt}));

  struct Case {
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"type: file\npath: l\n", "missing field `name` in inbound provider"},
      {"name: [x]\ntype: file\npath: l\n", "missing field `name` in inbound provider"},
      {"name: ib\ntype: file\n", "inbound provider ib: missing field `path` at line 1, column 1"},
      {"name: ib\ntype: http\nurl: u\npath: l\n", "inbound provider ib: missing field `interval` at line 1, column 1"},
      {"name: ib\ntype: http\nurl: 'no url?k=s3cret'\ninterval: 1\npath: l\n",
       "inbound provider ib: `url` is not a valid URL: "},
  };
  for (const auto& c : cases) {
    auto def = load_inbound_provider_def(document(c.yaml));
    ASSERT_FALSE(def.has_value()) << c.yaml;
    EXPECT_EQ(def.error().kind(), EngineErrorKind::InvalidConfig);
    EXPECT_THAT(def.error().text(), StartsWith(c.text)) << c.yaml;
    EXPECT_THAT(def.error().text(), Not(HasSubstr("s3cret")));
  }

  NamedSections sections;
  sections.emplace_back("ib", document("name: zz\ntype: file\n"));
  auto failed = convert_inbound_providers(sections);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().text(),
      "invalid inbound provider ib: invalid config: inbound provider ib: missing field `path` at line 1, column 1");
}

}  // namespace
}  // namespace vexo::engine::config
