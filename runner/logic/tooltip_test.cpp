/*
 * Checks how status texts are shortened to the shell's fixed sizes. A table drives BuildTooltip
 * through empty, fitting and oversized input and compares whole strings, so it matters which end
 * is cut as well as how long the result is. Further tests let cuts fall inside surrogate pairs and
 * check FitShellField, which truncates without an ellipsis.
 */
#include "runner/logic/tooltip.hpp"

#include <gtest/gtest.h>

namespace vexo::runner::logic {
namespace {

const std::u16string kEll = u"\u2026";

TEST(Tooltip, Table) {
  const std::u16string s200(200, u's');
  std::u16string d200;
  // The letters cycle so that a tail can be told from a head: the last 114 units start at index
  // 86, an 'i', where a head would start with 'a'.
  for (int i = 0; i < 200; ++i) d200.push_back(static_cast<char16_t>(u'a' + i % 26));
  struct Case {
    const char* name;
    std::u16string state, detail;
    std::vector<std::u16string> corp;
    std::u16string want;
  };
  const std::u16string long_corp(120, u'c');
  // The title and its line feed take 12 of the 127 units and leave 115. A state of 115 stays
  // whole; one of 116 keeps 114 and gives the last unit to the ellipsis.
  const Case cases[] = {
      {"nothing", u"", u"", {}, u"Vexo Zavira"},
      {"state", u"Connected", u"", {}, u"Vexo Zavira\nConnected"},
      {"detail wins", u"Connected", u"Germany \u00b7 12 ms", {}, u"Vexo Zavira\nGermany \u00b7 12 ms"},
      {"corporate lines", u"On", u"", {u"Office: on", u"Lab: on"}, u"Vexo Zavira\nOn\nOffice: on\nLab: on"},
      {"corporate without text", u"", u"", {u"Office"}, u"Vexo Zavira\nOffice"},
      {"long state", s200, u"", {}, u"Vexo Zavira\n" + s200.substr(0, 114) + kEll},
      {"long detail", u"x", d200, {}, u"Vexo Zavira\n" + kEll + d200.substr(200 - 114)},
      {"exactly fits", std::u16string(115, u'z'), u"", {}, u"Vexo Zavira\n" + std::u16string(115, u'z')},
      {"one over", std::u16string(116, u'z'), u"", {}, u"Vexo Zavira\n" + std::u16string(114, u'z') + kEll},
      // Title and lines above 124: the state line goes and the rest is cut.
      {"corporate too long", u"state", u"", {long_corp}, (u"Vexo Zavira\n" + long_corp).substr(0, 126) + kEll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = BuildTooltip(c.state, c.detail, c.corp);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kTooltipLimit);
  }
  EXPECT_EQ(BuildTooltip(s200, u"", {}).size(), 127u);
}

TEST(Tooltip, SurrogatePairsStayWhole) {
  // A state of pairs: the cut falls on a pair and keeps it whole (one less).
  std::u16string pairs;
  for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";
  // Of the 115 free units 114 can hold text: x, 56 pairs and half a pair. The half is dropped,
  // which gives 12 + 113 + 1 = 126.
  const auto head = BuildTooltip(u"x" + pairs, u"", {});  // the cut lands inside a pair
  EXPECT_EQ(head.size(), 126u);
  EXPECT_EQ(head.substr(12, 3), u"x\U0001F600");
  EXPECT_EQ(head.back(), u'\u2026');
  EXPECT_TRUE(head[head.size() - 2] >= 0xDC00 && head[head.size() - 2] <= 0xDFFF);

  const auto tail = BuildTooltip(u"", pairs + u"x", {});  // the cut lands on a low surrogate
  EXPECT_EQ(tail.size(), 126u);
  EXPECT_EQ(tail.substr(12, 1), kEll);
  EXPECT_TRUE(tail[13] >= 0xD800 && tail[13] <= 0xDBFF);

  EXPECT_EQ(KeepHead(u"abc", 1), kEll);
  EXPECT_EQ(KeepHead(u"abc", 3), u"abc");
  EXPECT_EQ(KeepTail(u"abcdef", 3), kEll + u"ef");
}

TEST(Tooltip, ShellFields) {
  EXPECT_EQ(FitShellField(std::u16string(300, u'x'), kTipFieldCapacity).size(), 127u);
  EXPECT_EQ(FitShellField(std::u16string(300, u'x'), kBalloonTitleCapacity).size(), 63u);
  EXPECT_EQ(FitShellField(std::u16string(300, u'x'), kBalloonTextCapacity).size(), 255u);
  EXPECT_EQ(FitShellField(u"short", kBalloonTitleCapacity), u"short");
  // A pair cut in half by the field's end is dropped whole.
  const std::u16string t = std::u16string(62, u'x') + u"\U0001F600";
  // The text has 64 units and the field takes 63 beside its NUL, so the cut would leave a lone
  // high surrogate.
  EXPECT_EQ(FitShellField(t, kBalloonTitleCapacity), std::u16string(62, u'x'));
}

}  // namespace
}  // namespace vexo::runner::logic
