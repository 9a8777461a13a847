/*
 * Checks the rule input functions against literal tables, from the whole parser down to its
 * helpers. Two tests go through parseRuleInput, one comparing complete results with the shared
 * case list and one turning each result into catalogue text. The others call the helpers directly
 * for port specs, white space, IPv4 literals, URL ports and hosts, and the ASCII form of a host.
 * The last test asks hostToAscii about thousands of code points twice, because its answers must
 * not depend on what was asked before.
 */
#include "app/routing/rule_input.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QLocale>

#include "app/routing/rule_input_cases.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

using K = RuleInputKind;
using P = RuleInputProblem;

// Reads the bytes as UTF-8 over the string's full length, so a NUL inside a case does not cut the
// line short.
QString u8(const std::string& text) { return QString::fromStdString(text); }
// Not fromUtf16: it would take a leading U+FEFF for a byte order mark.
QString q(const char16_t* text) { return QStringView(text).toString(); }

TEST(RuleInput, ClassifiesEveryLineOfTheTable) {
  for (const auto& c : rule_input_cases::cases()) {
    // Validity is derived from the problem column: a row without a problem must come back valid. A
    // result that is valid and still names a problem, or is invalid and names none, fails the
    // comparison.
    const RuleInputCheck expected{c.kind, !c.problem, c.problem};
    EXPECT_EQ(parseRuleInput(u8(c.line)), expected) << c.line;
  }
}

TEST(RuleInput, EachProblemReadsAsItsCatalogueText) {
  const std::unique_ptr<texts::AppLocalizations> t = ::vexo::app::testing::testCatalogue();
  // The rows pair an input line with the exact text shown for it. An empty text, as for shop.test,
  // means the line is accepted.
  struct Case {
    const char* line;
    const char* text;
  };
  const Case table[] = {
      {"", "empty"},
      {"port:", "empty"},
      {"process:a,b", "a comma would split the rule"},
      {"a b.test", "no spaces, except in a process: name"},
      {"process:", "process: needs a name"},
      {"process:C:\\app.exe", "a process is a file name, not a path"},
      {"geosite:", "geosite payload missing"},
      {"geosite:a b", "no spaces in geosite payload"},
      {"geoip:", "invalid geoip code"},
      {"port:80-", "malformed range"},
      {"port:a-b", "range bounds not numeric"},
      {"port:100-90", "range must be 1..65535 and lo ≤ hi"},
      {"port:x", "not a number"},
      {"port:70000", "must be 1..65535"},
      {"full:*.shop.test", "not a valid domain name"},
      {"keyword:", "keyword: needs ASCII text with no control characters"},
      {"regexp:(a", "regexp: needs an ASCII pattern that compiles"},
      {"http://lists.test/a", "a list URL must start with https://"},
      {"https://lists.test:70000/a", "not a valid list URL"},
      {"https://u:p@lists.test/a", "a list URL must not hold a user name or password"},
      {"10.0.0.0/x", "CIDR prefix not a number"},
      {"10.0.0.0/33", "IPv4 prefix must be 0..32"},
      {"fd00::/129", "IPv6 prefix must be 0..128"},
      {"10.0.0.300/8", "CIDR address not a valid IP"},
      {"localhost", "not a domain, IP, CIDR, https:// list, process, port: or geosite:/geoip:"},
      {"shop.test", ""},
  };
  // Both columns are read as UTF-8, because the text for a reversed range such as port:100-90
  // holds a ≤ sign.
  for (const auto& c : table)
    EXPECT_EQ(ruleInputProblemText(*t, parseRuleInput(QString::fromUtf8(c.line))), QString::fromUtf8(c.text)) << c.line;
  // An editor's invalid result that names no problem.
  EXPECT_EQ(ruleInputProblemText(*t, RuleInputCheck{K::domain, false, std::nullopt}),
            QStringLiteral("not a domain, IP, CIDR, https:// list, process, port: or geosite:/geoip:"));
}

TEST(RuleInput, PortSpecTellsARangeFromOnePort) {
  struct Case {
    const char* text;
    PortSpecCheck expected;
  };
  // The last value says whether the text counts as a range. A hyphen alone decides that, so "-" is
  // a malformed range and not a bad number. White space around the whole text is dropped, but the
  // spaces in "80 - 90" stay with the bounds and make them non-numeric. Equal bounds are a range,
  // and a plus sign is no part of a number.
  const Case table[] = {
      {" 443 ", {true, std::nullopt, false}},
      {"80-90", {true, std::nullopt, true}},
      {"90-90", {true, std::nullopt, true}},
      {"-", {false, PortSpecProblem::rangeMalformed, true}},
      {"80 - 90", {false, PortSpecProblem::rangeBoundsNaN, true}},
      {"0", {false, PortSpecProblem::outOfRange, false}},
      {"+80", {false, PortSpecProblem::notANumber, false}},
      {"", {false, PortSpecProblem::empty, false}},
  };
  for (const auto& c : table) EXPECT_EQ(parsePortSpec(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(RuleInput, TrimsTheRuleWhitespaceSetOnly) {
  // White space is taken off at both ends only: the space between a and b has to survive.
  EXPECT_EQ(trimRuleText(u"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000 a b\t\r\n\v\f"), q(u"a b"));
  // The byte order mark and zero-width space are no white space; an
  // astral character at either end stays whole.
  EXPECT_EQ(trimRuleText(u"\ufeffa\u200b"), q(u"\ufeffa\u200b"));
  EXPECT_EQ(trimRuleText(u" \U0001F600 "), q(u"\U0001F600"));
  EXPECT_TRUE(hasRuleWhitespace(u"a\u202fb"));
  EXPECT_FALSE(hasRuleWhitespace(u"a\ufeffb\U0001F600"));
}

TEST(RuleInput, Ipv4LiteralsHaveFourPartsWithoutLeadingZeros) {
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "10.0.0.1"}) EXPECT_TRUE(isIpv4Literal(QString(yes))) << yes;
  // In order: a part above 255, a leading zero, too few parts, a trailing dot, an empty part, too
  // many parts, a part of four digits, and no text.
  for (const char* no : {"256.0.0.1", "01.0.0.1", "1.2.3", "1.2.3.4.", "1..2.3", "1.2.3.4.5", "1.2.3.1000", ""})
    EXPECT_FALSE(isIpv4Literal(QString(no))) << no;
}

TEST(RuleInput, UrlPortIsReadFromTheRawAuthority) {
  struct Case {
    const char* url;
    bool valid;
  };
  // An empty port and port 0 pass, and 65535 is the last number that does. The colons inside [::1]
  // and in u:p@ are not taken for the port's colon. Digits after a slash or a backslash are no
  // port, so :70000 there does no harm.
  const Case table[] = {
      {"https://host/a", true},          {"https://host:/a", true},        {"https://host:0/a", true},
      {"https://host:65535/a", true},    {"https://host:65536/a", false},  {"https://host:8x/a", false},
      {"https://[::1]/a", true},         {"https://[::1]:99999/a", false}, {"https://u:p@host/a", true},
      {"https://u:p@host:70000", false}, {"https://host\\:70000", true},   {"https://host/a:70000", true},
  };
  for (const auto& c : table) EXPECT_EQ(hasValidUrlPort(QString(c.url)), c.valid) << c.url;
}

TEST(RuleInput, ListUrlHostsAreLimitedAndPercentDecoded) {
  // The limit is 1024 characters, inclusive.
  EXPECT_TRUE(isValidListUrlHost(QString(1024, u'a')));
  EXPECT_FALSE(isValidListUrlHost(QString(1025, u'a')));
  // %61 is an escaped ASCII letter and is refused, while the next line's escapes spell two
  // Cyrillic letters and pass.
  EXPECT_FALSE(isValidListUrlHost(u"%61.test"));
  EXPECT_TRUE(isValidListUrlHost(u"%D1%80%D1%84"));
  EXPECT_FALSE(isValidListUrlHost(u"%D1"));          // half of a character
  EXPECT_FALSE(isValidListUrlHost(u"%C0%AE.test"));  // an overlong dot
  QString longDecoded;
  // Each round adds six written characters that decode to one letter, so the host is 6150
  // characters as written and 1025 decoded, over the limit in both forms.
  for (int i = 0; i < 1025; ++i) longDecoded += u"%D1%84";
  EXPECT_FALSE(isValidListUrlHost(longDecoded));
}

TEST(RuleInput, HostToAsciiMapsLabelsAsTheRuleEditorsDo) {
  struct Case {
    QString host;
    std::optional<QString> ascii;
  };
  // Accepted rows show the mapping: letters become lower case, the full-width and ideographic dots
  // separate labels like a plain dot, the soft hyphen and the variation selector vanish, and an
  // empty label stays. Refused rows hold a leading combining mark, a zero-width non-joiner, a
  // private use character, two characters that stand for ASCII punctuation, or an xn-- label with
  // nothing encoded in it.
  const Case table[] = {
      {q(u"Пример.РФ"), q(u"xn--e1afmkfd.xn--p1ai")},
      {q(u"пример。рф．ru｡test"), q(u"xn--e1afmkfd.xn--p1ai.ru.test")},
      {q(u"mü\u00adnchen\ufe0f.test"), q(u"xn--mnchen-3ya.test")},
      {q(u"xn--MNCHEN-3YA.test"), q(u"xn--mnchen-3ya.test")},
      {q(u"a..b"), q(u"a..b")},
      {q(u"\u0301ex.test"), std::nullopt},
      {q(u"a\u200cb.test"), std::nullopt},
      {q(u"a\ue000b.test"), std::nullopt},
      {q(u"a\uff0fb.test"), std::nullopt},
      {q(u"a\u2474.test"), std::nullopt},
      {q(u"xn--.test"), std::nullopt},
      {q(u"xn--abc-.test"), std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(hostToAscii(c.host), c.ascii) << c.host.toStdString();
  // A combining mark after the first character is part of the name.
  EXPECT_TRUE(hostToAscii(q(u"ex\u0301ample.test")));
}

TEST(RuleInput, TheAllowedCodePointMemoAnswersAlikeAfterItWasEmptied) {
  // More distinct code points than the memo holds, asked twice.
  std::vector<bool> first;
  for (char32_t c = 0x4E00; c < 0x4E00 + 5000; ++c) first.push_back(hostToAscii(QString::fromUcs4(&c, 1)).has_value());
  // The refused code point goes last in both passes, so back() below is its answer and front() is
  // that of U+4E00.
  first.push_back(hostToAscii(u"\u0378").has_value());  // unassigned
  std::vector<bool> second;
  for (char32_t c = 0x4E00; c < 0x4E00 + 5000; ++c) second.push_back(hostToAscii(QString::fromUcs4(&c, 1)).has_value());
  second.push_back(hostToAscii(u"\u0378").has_value());
  EXPECT_EQ(first, second);
  // Equal passes alone would also hold if each answer were wrong in the same way, so one accepted
  // and one refused code point are pinned.
  EXPECT_TRUE(first.front());
  EXPECT_FALSE(first.back());
}

}  // namespace
}  // namespace vexo::app::routing
