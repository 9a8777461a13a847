/*
 * Checks the style builders, merging, label cutting, measured widths and the compact layout rule.
 * The style and segment tests work on plain values, while those that create widgets first call a
 * shared helper for the QApplication. Widths are compared with each other rather than with fixed
 * pixel numbers, so the results do not hang on the exact metrics of the installed fonts.
 */
#include "app/common/text_styles.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QWidget>

namespace vexo::app::common {
namespace {

// Qt allows one application object per process, so an existing one is reused. QApplication keeps
// references to argc and argv, which is why they are static and outlive this call. The object is
// not deleted here.
QApplication& textStylesApp() {
  static int argc = 1;
  static char name[] = "text_styles_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                 ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                 : new QApplication(argc, argv);
  return *app;
}

TEST(TextStyles, MonoStyles) {
  const TextStyle caption = monoCaptionStyle();
  EXPECT_TRUE(caption.inherit);
  EXPECT_EQ(caption.family, QStringLiteral("JetBrains Mono"));
  EXPECT_TRUE(caption.fallbackFamilies.isEmpty());
  EXPECT_EQ(caption.fontSize, 10.5);
  EXPECT_EQ(caption.weight, 600);
  // The default size of 10.5 divided by 10.
  EXPECT_DOUBLE_EQ(*caption.letterSpacing, 1.05);
  EXPECT_EQ(caption.lineHeight, 1.4);
  EXPECT_EQ(caption.features, (std::vector<FontFeature>{{QStringLiteral("tnum"), 1}}));
  EXPECT_FALSE(caption.color);

  const TextStyle text = monoTextStyle(13, 400, QColor(Qt::red));
  EXPECT_EQ(text.weight, 400);
  EXPECT_EQ(text.color, QColor(Qt::red));
  EXPECT_FALSE(text.letterSpacing);
  EXPECT_DOUBLE_EQ(*monoCaptionStyle(12).letterSpacing, 1.2);
}

TEST(TextStyles, MergeKeepsWhatTheStyleLeavesUnset) {
  TextStyle base;
  base.family = QStringLiteral("Inter Display");
  base.fontSize = 14;
  base.color = QColor(Qt::blue);
  TextStyle over;
  over.weight = 700;
  const TextStyle merged = over.mergedOver(base);
  EXPECT_EQ(merged.family, QStringLiteral("Inter Display"));
  EXPECT_EQ(merged.fontSize, 14);
  EXPECT_EQ(merged.weight, 700);
  EXPECT_EQ(merged.color, QColor(Qt::blue));
  // Without inheritance the base is ignored, so the family `over` never set comes back unset.
  over.inherit = false;
  EXPECT_FALSE(over.mergedOver(base).family);
}

TEST(TextStyles, LabelSegments) {
  struct Row {
    QString label;
    QStringList pieces;
  };
  // The rows cover cuts after "-" and "/", a break on both sides of a Han character, repeated
  // separators and a label of white space alone. In "a--b" the first hyphen closes "a-" and the
  // second, with nothing before it, becomes a piece of its own.
  const Row rows[] = {
      {QStringLiteral("Auto-connect DNS/TLS"), {"Auto-", "connect", "DNS/", "TLS"}},
      {QString::fromUtf8("自动连接"),
       {QString::fromUtf8("自"), QString::fromUtf8("动"), QString::fromUtf8("连"), QString::fromUtf8("接")}},
      {QString::fromUtf8("VPN接続 ok"), {"VPN", QString::fromUtf8("接"), QString::fromUtf8("続"), "ok"}},
      {QStringLiteral("a--b"), {"a-", "-", "b"}},
      {QStringLiteral("  \t "), {}},
      {QStringLiteral("WG · subscription · protocol URL"),
       {"WG", QString::fromUtf8("·"), "subscription", QString::fromUtf8("·"), "protocol", "URL"}},
      {QStringLiteral("tcp/ip-over-x"), {"tcp/", "ip-", "over-", "x"}},
      // A combining mark belongs to the character before it: "-" with an
      // accent is no break, and a Han character keeps its variation mark.
      {QString::fromUtf8("a-\u0301b c/"), {QString::fromUtf8("a-\u0301b"), "c/"}},
      {QString::fromUtf8("\u8fd1\U000E0100x"), {QString::fromUtf8("\u8fd1\U000E0100"), "x"}},
  };
  for (const Row& row : rows) EXPECT_EQ(labelSegments(row.label), row.pieces) << row.label.toStdString();
}

TEST(TextStyles, WidestLabelIsTheWidestPieceMeasured) {
  textStylesApp();
  QWidget context;
  const TextStyle style = monoTextStyle(14);
  const double widest = widestLabelWidth(&context, {QStringLiteral("Auto-connect DNS/TLS")}, style);
  // The pieces are "Auto-", "connect", "DNS/" and "TLS"; "connect" is the longest with seven
  // characters, so its width must be the result.
  EXPECT_DOUBLE_EQ(widest, measureTextWidth(&context, QStringLiteral("connect"), style));
  EXPECT_LT(widest, measureTextWidth(&context, QStringLiteral("Auto-connect"), style));
  // No labels and a label without pieces both leave the starting width of 0.
  EXPECT_EQ(widestLabelWidth(&context, {}, style), 0);
  EXPECT_EQ(widestLabelWidth(&context, {QStringLiteral("   ")}, style), 0);
  // A larger size measures wider; letter spacing adds to every character.
  EXPECT_GT(measureTextWidth(&context, QStringLiteral("12345"), monoTextStyle(20)),
            measureTextWidth(&context, QStringLiteral("12345"), monoTextStyle(10)));
  // Size and weight 600 match on both sides, so the caption's letter spacing of 10 / 10 = 1 px is
  // the difference under test.
  EXPECT_GT(measureTextWidth(&context, QStringLiteral("12345"), monoCaptionStyle(10)),
            measureTextWidth(&context, QStringLiteral("12345"), monoTextStyle(10, 600)));
}

TEST(TextStyles, CompactLayout) {
  struct Row {
    QSize size;
    bool compact;
  };
  // 699 and 700 straddle the width limit, and 700 x 699 against 700 x 700 the landscape test.
  const Row rows[] = {
      {{699, 400}, true}, {{700, 699}, false}, {{700, 700}, true}, {{900, 1200}, true}, {{1280, 720}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(useCompactLayout(row.size), row.compact) << row.size.width();
  textStylesApp();
  QWidget window;
  window.resize(1280, 720);
  auto* child = new QWidget(&window);
  // At 100 x 100 the child would count as compact by its own size, so the false expected below
  // proves that its window is asked.
  child->resize(100, 100);
  EXPECT_FALSE(useCompactLayout(child));  // the window's size decides
  // The second size fails both the width and the landscape condition, and the same child must
  // follow the change.
  window.resize(480, 800);
  EXPECT_TRUE(useCompactLayout(child));
}

}  // namespace
}  // namespace vexo::app::common
