/*
 * Checks the alias table and the lookups against the fonts installed on the machine that runs the
 * tests. The resolving test is skipped when an expected family is absent, while the test for
 * unknown names needs no particular font.
 */
#include "platform/font_service.hpp"

#include <gtest/gtest.h>

namespace vexo::platform {
namespace {

TEST(FontService, EveryAliasNamesItsStandIns) {
  for (const auto& alias : font_aliases()) {
    EXPECT_FALSE(alias.stand_ins.empty()) << alias.name;
  }
}

struct FontCase {
  const char* name;
  const char* family;  // the installed stand-in expected first
};

TEST(FontService, NamesOfTheTextStylesResolveToTheirStandIns) {
  const FontCase cases[] = {
      {"Inter Tight", "Inter Display"},   {"NotoSansSC", "Noto Sans CJK SC"},   {"NotoSansJP", "Noto Sans CJK JP"},
      {"NotoSansKR", "Noto Sans CJK KR"}, {"JetBrains Mono", "JetBrains Mono"},
  };
  for (const auto& c : cases) {
    // GTEST_SKIP returns from the whole test, so one missing family also leaves the cases after it
    // unchecked. The probe uses "Regular", the same style resolve_font_family takes by default.
    if (!find_installed_font(c.family, "Regular")) {
      GTEST_SKIP() << c.family << " is not installed (scripts/packages.txt lists its package)";
    }
    auto font = resolve_font_family(c.name);
    // An ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(font.has_value()) << c.name;
    EXPECT_EQ(font->family, c.family) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(font->file)) << font->file;
  }
}

TEST(FontService, AnUnknownOrSubstitutedFamilyIsNone) {
  // The font system would hand back some other family for these; that does
  // not make them installed.
  EXPECT_FALSE(find_installed_font("No Such Family 7f3a", "Regular").has_value());
  EXPECT_FALSE(resolve_font_family("No Such Family 7f3a").has_value());
  EXPECT_FALSE(resolve_font_family("").has_value());
}

}  // namespace
}  // namespace vexo::platform
