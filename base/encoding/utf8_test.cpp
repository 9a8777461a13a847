/*
 * Tests strict UTF-8 handling with byte strings at the edges of the allowed ranges. Validity is
 * judged by the offset of the first bad sequence, decoding and encoding are checked against each
 * other's data, and counting and lossy replacement follow.
 */
#include "base/encoding/utf8.hpp"

#include <gtest/gtest.h>

namespace vexo::encoding {
namespace {

TEST(Utf8, StrictValidity) {
  // The expected offset is where the bad sequence starts, not the byte that breaks it: "ab"
  // followed by a surrogate gives 2, although the fault shows in the byte at 3.
  const struct {
    std::string_view text;
    std::size_t invalid_at;
  } cases[] = {
      {"", std::string_view::npos},
      {"plain", std::string_view::npos},
      {"\xD0\x9F\xD1\x80\xD0\xB8", std::string_view::npos},  // Cyrillic
      {"b\xC3\xBC"
       "cher",
       std::string_view::npos},
      {"\xF0\x9F\x98\x80", std::string_view::npos},  // U+1F600
      {"\xF4\x8F\xBF\xBF", std::string_view::npos},  // U+10FFFF
      {"a\xC0\xAF", 1},                              // overlong "/"
      {"\xC0\x80", 0},                               // overlong NUL
      {"\xE0\x80\xAF", 0},                           // overlong
      {"ab\xED\xA0\x80", 2},                         // surrogate
      {"\xF4\x90\x80\x80", 0},                       // above U+10FFFF
      {"\xE2\x82", 0},                               // truncated
      {"x\x80", 1},                                  // stray continuation
      {"\x80", 0},
      {"\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_invalid_offset(c.text), c.invalid_at) << testing::PrintToString(c.text);
}

TEST(Utf8, DecodesAndEncodesCharacters) {
  const struct {
    std::string_view bytes;
    char32_t code_point;
  } chars[] = {
      {"A", U'A'},
      {"\xC3\xA9", 0xE9},
      {"\xE2\x80\x94", 0x2014},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  // One table serves both directions. Its entries cover all four sequence lengths and the highest
  // code point.
  for (const auto& c : chars) {
    const Utf8Char decoded = decode_utf8(c.bytes, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.bytes.size()) << testing::PrintToString(c.bytes);
    std::string encoded;
    append_utf8(encoded, c.code_point);
    EXPECT_EQ(encoded, c.bytes);
  }
  // Decoding starts at the offset given and stops at the end of the text.
  EXPECT_EQ(decode_utf8("ab\xC3\xA9", 2).code_point, 0xE9u);
  // Offset 1 lands on the continuation byte A9, and the decoder does not look back for its lead
  // byte.
  EXPECT_EQ(decode_utf8("\xC3\xA9", 1).length, 0u);
  EXPECT_EQ(decode_utf8("\xE2\x80", 0).length, 0u);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", 0).length, 0u);

  EXPECT_EQ(utf8_length(""), 0u);
  // These ten bytes hold six characters: four letters, a space and one four-byte symbol.
  EXPECT_EQ(utf8_length("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // E2 fails because its third byte is absent, then 82 fails as a stray continuation, so two
  // replacements come out.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xD0\x9F"), "\xD0\x9F");
}

}  // namespace
}  // namespace vexo::encoding
