#include "base/encoding/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::encoding {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_lower("ADS.Example-1.TEST"), "ads.example-1.test");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // only ASCII letters change
  EXPECT_EQ(ascii_upper("kz-1.\xC3\xA9z"), "KZ-1.\xC3\xA9Z");
  EXPECT_TRUE(ascii_iequals("Host", "hOST"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
  EXPECT_EQ(ascii_fold('Z'), 'z');
  EXPECT_EQ(ascii_fold('@'), '@');
}

TEST(Text, UnicodeLowerByCodePoint) {
  const TextCase cases[] = {
      {"MiXeD", "mixed"},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},      // ПРИВЕТ
      {"\xC3\x84pfel", "\xC3\xA4pfel"},                          // Äpfel
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},                // no case
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // bad bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, UnicodeWhiteSpace) {
  for (char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
        char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', char32_t{0}, char32_t{0x08}, char32_t{0x0E}, char32_t{0x200B}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(white_space_length(" x"), 1u);
  EXPECT_EQ(white_space_length("\xC2\xA0x"), 2u);
  EXPECT_EQ(white_space_length("\xE3\x80\x80"), 3u);
  EXPECT_EQ(white_space_length("\xE3\x80"), 0u);  // cut short
  EXPECT_EQ(white_space_length("x "), 0u);
  EXPECT_EQ(white_space_length(""), 0u);
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const TextCase cases[] = {
      {" \t\u2003a b\u00a0\r\n", "a b"},
      {"\u3000", ""},
      {"", ""},
      {"\u00e9", "\u00e9"},
      {"\u00a0DOMAIN,example.com\u2029", "DOMAIN,example.com"},
      {"  inner  space  ", "inner  space"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      // Bytes that are not UTF-8 are never white space: \xA0 alone is a
      // stray continuation byte, not a no-break space.
      {"x\xA0", "x\xA0"},
      {"\xA0 x \xC2", "\xA0 x \xC2"},
      {"\xFF\u00a0", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vexo::encoding
