/*
 * Pins the strict scan by the exact offset of the first bad byte, and the lossy copy by its exact
 * output bytes.
 */
#include "core/encoding/utf8.hpp"

#include <gtest/gtest.h>

namespace vexo::encoding {
namespace {

TEST(Utf8, StrictValidity) {
  const struct {
    std::string_view text;
    std::size_t invalid_at;
  } cases[] = {
      {"", std::string_view::npos},
      {"plain", std::string_view::npos},
      {"\xD0\x9F\xD1\x80\xD0\xB8", std::string_view::npos},  // Cyrillic
      {"\xF0\x9F\x98\x80", std::string_view::npos},          // U+1F600
      {"\xF4\x8F\xBF\xBF", std::string_view::npos},          // U+10FFFF
      {"a\xC0\xAF", 1},                                      // overlong "/"
      {"\xE0\x80\xAF", 0},                                   // overlong
      {"ab\xED\xA0\x80", 2},                                 // surrogate
      {"\xF4\x90\x80\x80", 0},                               // above U+10FFFF
      {"\xE2\x82", 0},                                       // truncated
      {"x\x80", 1},                                          // stray continuation
      {"\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_invalid_offset(c.text), c.invalid_at) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literals are split because a hex escape takes every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // E2 announces three bytes but two are present, so it is replaced alone; 82 is then a stray
  // continuation and gets its own replacement.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xD0\x9F"), "\xD0\x9F");
}

}  // namespace
}  // namespace vexo::encoding
