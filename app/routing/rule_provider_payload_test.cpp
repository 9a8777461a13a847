/*
 * Table tests that pin how pasted rule text turns into rule input lines. Text is split into lines
 * and list items, Clash lines are converted or kept whole, and the kept ones are then handed to
 * parseRuleInput to show that it refuses them. The cases are plain data and share no state, so the
 * tests can run in any order.
 */
#include "app/routing/rule_provider_payload.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/routing/rule_input.hpp"

namespace vexo::app::routing {
namespace {

QStringList lines(const char* text) { return ruleProviderPayloadLines(QString::fromUtf8(text)); }

// A comment item drops only itself: "a.test, # not this, b.test" still yields the b.test after it.
// A dash is a list marker only when a space follows, so "-c.test" keeps its dash.
TEST(RuleProviderPayload, PlainTextSplitsListsAndKeepsOrderAndDuplicates) {
  struct Case {
    const char* text;
    QStringList expected;
  };
  const Case table[] = {
      {"", {}},
      {" \n\t\n", {}},
      {"a.test, b.test; c.test", {"a.test", "b.test", "c.test"}},
      {"a.test,,;b.test\r\n# note\n\n#x.test\na.test", {"a.test", "b.test", "a.test"}},
      {"- 'a.test'\n-  \"b.test\"\n-c.test", {"a.test", "b.test", "-c.test"}},
      {"a.test, # not this, b.test", {"a.test", "b.test"}},
      // A Clash line converts; a mixed-case first word is no kind, so the
      // line is split; the same word in capitals keeps the line whole.
      {"DOMAIN-SUFFIX,shop.test,PROXY", {"shop.test"}},
      {"Shop,ads.test", {"Shop", "ads.test"}},
      {"SHOP,ads.test", {"SHOP,ads.test"}},
      {"- \"DOMAIN,ads.test\"", {"full:ads.test"}},
  };
  for (const auto& c : table) EXPECT_EQ(lines(c.text), c.expected) << c.text;
}

// The expected list marks the edges of the block. Text on the "payload :" line itself is ignored,
// a comment, a blank line or a bare dash inside yields nothing, and "rules:" ends the reading for
// good, so the second "payload:" adds no items.
TEST(RuleProviderPayload, APayloadBlockYieldsItsItemsUpToTheFirstOtherLine) {
  const char* text =
      "# a rule provider\n"
      "name: ads.test\n"
      "  payload :  ignored.test\n"
      "  # comment\n"
      "  - 'DOMAIN-SUFFIX,shop.test'\n"
      "\n"
      "  - \"+.video.test\"\n"
      "  - GEOIP,RU,DIRECT\n"
      "  -\n"
      "  - MATCH,PROXY\n"
      "rules:\n"
      "  - after.test\n"
      "payload:\n"
      "  - second.test\n";
  EXPECT_EQ(lines(text), (QStringList{"shop.test", "+.video.test", "geoip:ru", "MATCH,PROXY"}));
  // A key that is only a prefix of a longer word is no block.
  EXPECT_EQ(lines("payloads: a.test\n- b.test"), (QStringList{"payloads: a.test", "b.test"}));
}

TEST(RuleProviderPayload, ClashLinesConvertOnlyToTheKindTheyName) {
  struct Case {
    const char* line;
    std::optional<QString> expected;
  };
  const Case table[] = {
      {"DOMAIN,ads.test,REJECT", QString("full:ads.test")},
      {"DOMAIN-SUFFIX,shop.test", QString("shop.test")},
      {"DOMAIN-SUFFIX,localhost", QString("domain:localhost")},
      {"DOMAIN-SUFFIX,shop.123", QString("DOMAIN-SUFFIX,shop.123")},
      {"domain-keyword,ads", QString("keyword:ads")},
      {"DOMAIN-REGEX,^ads\\.", QString("regexp:^ads\\.")},
      {"DOMAIN-REGEX,(ads", QString("DOMAIN-REGEX,(ads")},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", QString("10.0.0.0/8")},
      {"IP-CIDR6 , fd00::/8", QString("fd00::/8")},
      {"IP-CIDR,shop.test", QString("IP-CIDR,shop.test")},
      {"GEOIP,RU", QString("geoip:ru")},
      {"GEOSITE,netflix", QString("geosite:netflix")},
      {"DST-PORT,6881-6889", QString("port:6881-6889")},
      {"PROCESS-NAME,Telegram.exe", QString("process:Telegram.exe")},
      {"PROCESS-NAME,C:\\t.exe", QString("PROCESS-NAME,C:\\t.exe")},
      {"DOMAIN,", QString("DOMAIN,")},
      {"DOMAIN-WILDCARD,*.ads.test,REJECT", QString("DOMAIN-WILDCARD,*.ads.test,REJECT")},
      {"MATCH,PROXY", QString("MATCH,PROXY")},
      {"RULE-SET,ads,REJECT", QString("RULE-SET,ads,REJECT")},
      {"NOSUCHKIND,a", QString("NOSUCHKIND,a")},
      {"NoSuchKind,a", std::nullopt},
      {"ads.test", std::nullopt},
      {"1DOMAIN,ads.test", std::nullopt},
      {"DOMAIN ads.test", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(clashRuleKindPrefix(QString::fromUtf8(c.line)), c.expected) << c.line;
}

// The refusal rests on the comma that a line kept whole still holds.
TEST(RuleProviderPayload, WholeClashLinesAreRefusedByTheRuleInput) {
  for (const QString& line : lines("payload:\n- MATCH,PROXY\n- DOMAIN-WILDCARD,*.a.test\n- IP-CIDR,shop.test"))
    EXPECT_EQ(parseRuleInput(line).problem, RuleInputProblem::comma) << line.toStdString();
}

// One call strips one layer, so double quotes inside single quotes survive. A lone quote has no
// partner and stays.
TEST(RuleProviderPayload, UnquoteTakesOneMatchingPair) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case table[] = {{"\"a\"", "a"}, {"'a'", "a"},     {"\"\"", ""}, {"'\"a\"'", "\"a\""},
                        {"'", "'"},     {"\"a'", "\"a'"}, {"a", "a"},   {"", ""}};
  for (const auto& c : table)
    EXPECT_EQ(unquoteRuleText(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

}  // namespace
}  // namespace vexo::app::routing
