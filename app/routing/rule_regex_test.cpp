/*
 * Table tests for the pattern check and the helpers it is built from. The pattern table goes
 * through checkRuleRegex, where a hand-written walk and then an RE2 compile must both agree, so a
 * refusal may come from either stage. The helper tests call the same functions the walk uses,
 * which shows whether a wrong verdict starts in a helper or in the walk. The IPv6 test stands
 * apart from the patterns.
 */
#include "app/routing/rule_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::app::routing {
namespace {

struct RegexCase {
  // A std::string rather than a literal pointer, so that nested() can build patterns at run time.
  std::string pattern;
  bool acceptable;
};

class RuleRegexTable : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RuleRegexTable, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(checkRuleRegex(c.pattern), c.acceptable) << c.pattern;
}

// nested(2) gives "((a))". The walk refuses a group once depth + 1 exceeds 250, so 250 levels pass
// and 251 fail.
std::string nested(int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); }

// Some refusals come from the walk and others from RE2. "a{2,5}" stops in the walk, which takes
// only "{n}", while "a{1001}", "[z-a]" and "a))" get through it and fail in the compile. In
// classes, the second dash of "[a-c-e]" follows a closed range and is therefore literal, whereas
// the dash in "[\d-z]" follows a shorthand and is refused. Cyrillic ranges show that a character
// of several bytes counts as one member.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RuleRegexTable,
    ::testing::Values(
        // Plain patterns and flag groups.
        RegexCase{R"(^(www\.)?example\.(com|net)$)", true}, RegexCase{R"((?i)example\.com)", true},
        RegexCase{R"((?i:ads)\.example)", true}, RegexCase{R"((?ii)a)", false}, RegexCase{R"((?i-)a)", false},
        RegexCase{R"((?i-s:a))", true}, RegexCase{R"((?i-s-m)a)", false}, RegexCase{R"(()a)", true},
        // Flags RE2 does not have: RE2 decides, and refuses them.
        RegexCase{R"((?x)a b)", false}, RegexCase{R"((?u)a)", false}, RegexCase{R"((?R)a)", false},
        // Look-around and back-references.
        RegexCase{R"(a(?=b))", false}, RegexCase{R"(a(?!b))", false}, RegexCase{R"((?<=a)b)", false},
        RegexCase{R"((?<!a)b)", false}, RegexCase{R"((a)\1)", false}, RegexCase{R"((?P<n>a)\k<n>)", false},
        RegexCase{R"((?P<name>ads)\.example)", true},
        // Unicode properties.
        RegexCase{R"(\p{Greek}+)", true}, RegexCase{R"(\pL+)", true}, RegexCase{R"([\p{Cyrillic}a-z]+)", true},
        RegexCase{R"(\P{Han})", true}, RegexCase{R"(\p{NoSuchScript})", false}, RegexCase{R"(\p{Greek)", false},
        RegexCase{R"(\p)", false}, RegexCase{R"(\pQ)", false},
        // Code-point escapes: RE2 knows \x but neither \u nor \U.
        RegexCase{R"(\x41)", true}, RegexCase{R"(\x{1F600})", true}, RegexCase{R"(\x4)", false},
        RegexCase{R"(\x{110000})", false}, RegexCase{R"(\u{D800})", false}, RegexCase{R"(\u0041)", false},
        RegexCase{R"(\U0001F600)", false}, RegexCase{R"(\xZZ)", false},
        // Letter escapes, anchors and word boundaries.
        RegexCase{R"(\Aads\z)", true}, RegexCase{R"(\bads\b)", true}, RegexCase{R"(\bads\b{end})", true},
        RegexCase{R"([\A])", false}, RegexCase{R"([\b])", false}, RegexCase{R"(\e)", false},
        RegexCase{R"([\<])", false}, RegexCase{R"(a\.b\-c)", true}, RegexCase{"ads\\", false},
        // Braces: only "{n}".
        RegexCase{R"(a{3})", true}, RegexCase{R"(a{2,5})", false}, RegexCase{R"(a{,5})", false},
        RegexCase{R"(a{x})", false}, RegexCase{R"(a{})", false}, RegexCase{R"(a\{x\})", true},
        RegexCase{R"(a{1001})", false},
        // Character classes and ranges.
        RegexCase{R"([a-z]+)", true}, RegexCase{R"([-a])", true}, RegexCase{R"([a-])", true},
        RegexCase{R"([]a])", true}, RegexCase{R"([^]a])", true}, RegexCase{R"([\d-z])", false},
        RegexCase{R"([a-\d])", false}, RegexCase{R"([a-\pL])", false}, RegexCase{R"([a-c-e])", true},
        RegexCase{R"([\w.-])", true}, RegexCase{R"([а-я-\d])", true}, RegexCase{R"([а-\d])", false},
        RegexCase{R"([a-z)", false}, RegexCase{R"([z-a])", false},
        // Nesting and balance.
        RegexCase{nested(250), true}, RegexCase{nested(251), false}, RegexCase{R"(a))", false},
        RegexCase{R"((a)", false},
        // Bytes that are not UTF-8 never pass.
        RegexCase{"\xff\xfe", false}, RegexCase{"пример\\.рф", true}));

// The name is placed inside "\p{...}" and compiled. A leading "^" is let through as the negated
// form.
TEST(ScriptPropertyExists, AsksRe2AndKeepsNamesPlain) {
  EXPECT_TRUE(scriptPropertyExists("Greek"));
  EXPECT_TRUE(scriptPropertyExists("L"));
  EXPECT_TRUE(scriptPropertyExists("^Greek"));
  EXPECT_FALSE(scriptPropertyExists("Klingon"));
  EXPECT_FALSE(scriptPropertyExists(""));
  // A name can never carry syntax into the probe pattern.
  EXPECT_FALSE(scriptPropertyExists("L}|(x"));
  // "=" is not among the characters allowed in a name, so this fails before RE2 is asked.
  EXPECT_FALSE(scriptPropertyExists("Script=Greek"));
}

// The dash does not start a fresh count of letters, so "i-i" repeats the i and fails. A lone "-"
// fails because it is also the last character, while "-i" is fine. Letters RE2 lacks are not this
// function's concern.
TEST(CheckInlineFlags, Table) {
  struct Case {
    const char* flags;
    bool colon;
    bool valid;
  };
  for (const Case c : {Case{"", true, true}, Case{"", false, false}, Case{"i", false, true}, Case{"is-m", true, true},
                       Case{"-i", false, true}, Case{"i-", true, false}, Case{"i-s-m", false, false},
                       Case{"ii", true, false}, Case{"i-i", true, false}, Case{"-", true, false}})
    EXPECT_EQ(checkInlineFlags(c.flags, c.colon), c.valid) << c.flags << " colon=" << c.colon;
}

// The index points just past the escape letter, at 2 in these patterns. In "\x{1F600}z" the
// closing brace is at 8, so the next index is 9. The limit of 8 digits applies after leading zeros
// are removed: twelve digits ending in 41 pass, nine significant ones do not. Index 5 in a text of
// length 2 must be caught before the remaining length is subtracted, or the unsigned result would
// wrap.
TEST(ReadEscapedCodePoint, Table) {
  struct Case {
    std::string pattern;
    std::size_t index;
    char letter;
    std::optional<EscapedCodePoint> expected;
  };
  const Case cases[] = {
      {R"(\x41)", 2, 'x', EscapedCodePoint{0x41, 4}},
      {R"(\x{1F600}z)", 2, 'x', EscapedCodePoint{0x1F600, 9}},
      {R"(\u0041)", 2, 'u', EscapedCodePoint{0x41, 6}},
      {R"(\U0001F600)", 2, 'U', EscapedCodePoint{0x1F600, 10}},
      {R"(\x{000000000041})", 2, 'x', EscapedCodePoint{0x41, 16}},  // leading zeros do not count
      {R"(\x{0})", 2, 'x', EscapedCodePoint{0, 5}},
      {R"(\x4)", 2, 'x', std::nullopt},
      {R"(\x{41)", 2, 'x', std::nullopt},
      {R"(\x{})", 2, 'x', std::nullopt},
      {R"(\x{110000})", 2, 'x', std::nullopt},
      {R"(\u{D800})", 2, 'u', std::nullopt},
      {R"(\x{123456789})", 2, 'x', std::nullopt},
      {R"(\x4G)", 2, 'x', std::nullopt},
      {R"(\x)", 5, 'x', std::nullopt},
  };
  // EscapedCodePoint compares both members, so a wrong next index fails the case even when the
  // value is right.
  for (const auto& c : cases) EXPECT_EQ(readEscapedCodePoint(c.pattern, c.index, c.letter), c.expected) << c.pattern;
}

TEST(IsIpv6Literal, Table) {
  struct Case {
    const char* text;
    bool literal;
  };
  for (const Case c : {Case{"::1", true},
                       Case{"2001:db8::1", true},
                       Case{"2001:DB8:0:0:8:800:200C:417A", true},
                       Case{"::ffff:192.0.2.1", true},
                       Case{"::", true},
                       Case{"1:2:3:4:5:6:7::", true},
                       Case{"192.0.2.1", false},
                       Case{"2001:db8::g", false},
                       Case{"1:2:3:4:5:6:7:8:9", false},
                       Case{"1:2:3:4:5:6:7:8::", false},
                       Case{"1::2::3", false},
                       Case{":1::", false},
                       Case{"1::2:", false},
                       Case{"12345::", false},
                       Case{"::1.2.3", false},
                       Case{"::256.1.1.1", false},
                       Case{"::01.1.1.1", false},
                       Case{"1.2.3.4::", false},
                       Case{"[::1]", false},
                       Case{"", false},
                       Case{":", false}})
    EXPECT_EQ(isIpv6Literal(c.text), c.literal) << c.text;
}

}  // namespace
}  // namespace vexo::app::routing
