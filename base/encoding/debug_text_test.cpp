#include "base/encoding/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vexo::encoding {
namespace {

TEST(DebugText, QuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control (NEL)
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u{2028}b\u{2029}")"},  // line and paragraph separators
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"'single'", R"("'single'")"},
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},    // not UTF-8, truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out);
}

TEST(DebugText, ControlBytesOfOutsideNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "index.html"},
      {"a\nb\r\x1b[2J", R"(a\x0ab\x0d\x1b[2J)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\x7f\t", R"(\x7f\x09)"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // bytes above ASCII stay as they are
      // except those of the characters that break lines above ASCII
      {"a\xC2\x85[INFO] b\xC2\x9F", R"(a\xc2\x85[INFO] b\xc2\x9f)"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xE2\x80\xA7",
       R"(a\xe2\x80\xa8b\xe2\x80\xa9c)"
       "\xE2\x80\xA7"},
      {"\xC2 \xE2\x80", "\xC2 \xE2\x80"},  // cut sequences stay as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_bytes(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace vexo::encoding
