/*
 * Checks the text filters on literal inputs, written as bytes where the encoding matters. The
 * filters of one common signature share a table; the others have tests of their own, with edge
 * cases such as empty text, a trailing separator and control characters. Some literals are split
 * in two because a hex escape takes in every hex digit that follows it.
 */
#include "core/records/text_filters.hpp"

#include <gtest/gtest.h>

namespace vexo::core::records {
namespace {

using engine::schema::parse_yaml;
using engine::schema::YamlValue;
using Filter = std::string (*)(std::string_view);

// The filters in the table are plain functions of one signature, so a row can hold a pointer to
// the one it checks.
struct FilterCase {
  Filter filter;
  std::string input;
  std::string output;
};

TEST(TextFilters, CharacterFilters) {
  const std::vector<FilterCase> cases = {
      {keep_leading_digits, "100 Mbps", "100"},
      {keep_leading_digits, "Mbps 100", ""},
      {keep_leading_digits, "12a34", "12"},
      {keep_leading_digits, "", ""},
      {keep_leading_digits, "\xD9\xA3", ""},  // an Arabic-Indic digit is no ASCII digit
      {strip_white_space, "SGVs\r\nbG8g\n d29y\tbGQ=\xE2\x80\xA8 ", "SGVsbG8gd29ybGQ="},
      {strip_white_space,
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "abc"},  // no-break and ideographic spaces
      {drop_control_characters, "DE\t1\n\x7F\xC2\x85 \xC2\xA0x", "DE1 \xC2\xA0x"},
      {drop_control_characters, "\x1B[31mred", "[31mred"},
      // U+200A and U+2061 stay; U+200B, U+FEFF, U+061C, U+202E, U+2066 go.
      {strip_invisible_marks, "\xEF\xBB\xBFR\xE2\x80\x8Bu\xE2\x80\x8A\xE2\x81\xA1", "Ru\xE2\x80\x8A\xE2\x81\xA1"},
      {strip_invisible_marks,
       "\xD8\x9C"
       "a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c\xE2\x81\xA0",
       "abc"},
      {strip_hex_separators, "AB:cd-0F:12", "ABcd0F12"},
      {strip_hex_separators, "\xFF:-", "\xFF"},  // bytes that are no UTF-8 pass as they are
  };
  // The input is printed on a mismatch, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.filter(c.input), c.output) << c.input;
}

TEST(TextFilters, KeepVisiblePrefixCountsOnlyVisibleCharacters) {
  const std::string printable(300, 'x');
  EXPECT_EQ(keep_visible_prefix(printable, 200), std::string(200, 'x'));
  // The tab, line feed, carriage return and U+007F are passed over without using up the limit of
  // 3.
  EXPECT_EQ(keep_visible_prefix("a\tb\nc\r\x7F"
                                "d",
                                3),
            "abc");
  // The two characters kept take three bytes, as U+00E9 is encoded in two.
  EXPECT_EQ(keep_visible_prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");  // characters, not bytes
  EXPECT_EQ(keep_visible_prefix("abc", 0), "");
  EXPECT_EQ(keep_visible_prefix("\n\n", 5), "");
}

TEST(TextFilters, LineCutting) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(cut_lines(""), Lines{});
  EXPECT_EQ(cut_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(cut_lines("a\n"), Lines{"a"});  // no empty last line
  // Each line feed ends an empty line, and nothing follows the second.
  EXPECT_EQ(cut_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(cut_lines("a\rb\r"), Lines{"a\rb\r"});  // only a CR before LF goes with it
  // The last line ends in a no-break space, which is trimmed as white space.
  EXPECT_EQ(trimmed_lines(" a \r\n\n \t\nb\xC2\xA0"), (Lines{"a", "b"}));
}

TEST(TextFilters, JoinPemBody) {
  EXPECT_EQ(join_pem_body("-----BEGIN ECH CONFIGS-----\r\n  AEX+DQBB\n\nAAAgACB\n-----END ECH CONFIGS-----\n"),
            "AEX+DQBBAAAgACB");
  // A body without markers is accepted too, with its lines joined.
  EXPECT_EQ(join_pem_body("AEX+\n DQBB "), "AEX+DQBB");
  EXPECT_EQ(join_pem_body("-----\n \n"), "");
}

TEST(TextFilters, ConfigLines) {
  // Only a "#" at the start of the trimmed line makes a comment, so the one before "DE 1" stays.
  EXPECT_EQ(config_lines("  # note\nvless://u@h:1#DE 1\r\n\n   \n trojan://p@h:2 \n#x"),
            (std::vector<std::string>{"vless://u@h:1#DE 1", "trojan://p@h:2"}));
  EXPECT_EQ(config_lines(""), std::vector<std::string>{});
}

TEST(TextFilters, SplitTrimmed) {
  using Views = std::vector<std::string_view>;
  // The blank piece between two commas and the one after the last comma are dropped.
  EXPECT_EQ(split_trimmed(" 10.0.0.2/32 , ,fd00::2/128,", U','), (Views{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(split_trimmed("", U','), Views{});
  EXPECT_EQ(split_trimmed(" , ", U','), Views{});
  // The separator is three bytes long; if fewer were skipped, "b" would begin with its leftovers.
  EXPECT_EQ(split_trimmed("a\xE3\x80\x81"
                          "b",
                          U'\u3001'),
            (Views{"a", "b"}));
  EXPECT_EQ(split_trimmed_owned("1.1.1.1, 8.8.8.8", U','), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
}

TEST(TextFilters, ParseByteList) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(parse_byte_list(" 1 , 2,+255 "), (Bytes{1, 2, 255}));
  EXPECT_EQ(parse_byte_list("0"), Bytes{0});
  // In turn: above 255, an empty middle piece, empty text, a negative number, an empty last piece,
  // hexadecimal, two numbers in one piece and a doubled sign.
  for (std::string_view bad : {"1,256", "1,,2", "", "1,-2", "1,2,", "0x1", "1 2", "++1"}) {
    EXPECT_FALSE(parse_byte_list(bad)) << bad;
  }
}

TEST(TextFilters, ByteValuesOfSequence) {
  // The result holds copied bytes, so it stays valid after doc goes out of scope.
  auto bytes = [](std::string_view yaml) {
    auto doc = parse_yaml(yaml);
    EXPECT_TRUE(doc) << yaml;
    return byte_values_of_sequence(doc->items());
  };
  EXPECT_EQ(bytes("[1, 2, 255]"), (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(bytes("[]"), std::vector<std::uint8_t>{});
  // A quoted '2' is a string and 1.5 a fraction; neither is converted to a byte.
  for (std::string_view bad : {"[1, 256]", "[1, -1]", "[1, '2']", "[1.5]", "[true]", "[null]", "[[1]]"}) {
    EXPECT_FALSE(bytes(bad)) << bad;
  }
}

TEST(TextFilters, TrimEntries) {
  EXPECT_EQ(trim_entries({" 1.1.1.1 ", "", "   ", "\t8.8.8.8", "tls://dns.example"}),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "tls://dns.example"}));
}

TEST(TextFilters, CompileFilterPatterns) {
  // The backtick parts this into two patterns, and the (?i) acts on the first alone.
  auto two = compile_filter_patterns("(?i)germany|DE`^US");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->size(), 2u);
  EXPECT_TRUE(two->matches(0, "Frankfurt DE 1"));
  EXPECT_TRUE(two->matches(0, "GERMANY"));
  // The caret ties the second pattern to the start of the name.
  EXPECT_FALSE(two->matches(1, "Frankfurt US"));
  EXPECT_TRUE(two->matches(1, "US East"));
  EXPECT_FALSE(two->matches(2, "US East"));  // no such pattern
  EXPECT_TRUE(two->any_matches("US East"));
  EXPECT_FALSE(two->any_matches("Tokyo"));

  // Pieces are not trimmed: " x" needs the space.
  auto spaced = compile_filter_patterns("a` x");
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(spaced->matches(1, "x"));
  EXPECT_TRUE(spaced->matches(1, "a x"));

  auto bad = compile_filter_patterns("DE`(unclosed");
  ASSERT_FALSE(bad);
  // The position counts from 1, so the piece after the one backtick is number 2.
  EXPECT_EQ(bad.error().find("filter pattern 2: "), 0u) << bad.error();

  // Linear time whatever the pattern: no back-references to blow up.
  EXPECT_FALSE(compile_filter_patterns("(a)\\1"));
  auto nested = compile_filter_patterns("(a+)+$");
  ASSERT_TRUE(nested);
  // The text does not end in "a", so "$" cannot match after the run. A backtracking matcher would
  // try exponentially many ways to split the 10000 letters before giving up.
  EXPECT_FALSE(nested->any_matches(std::string(10000, 'a') + "!" + "b"));
}

}  // namespace
}  // namespace vexo::core::records
