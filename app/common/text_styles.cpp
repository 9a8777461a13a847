/*
 * Resolves text styles to Qt fonts, measures text with them and chooses between the compact and
 * the wide layout. A measurement merges the given style over the widget's ambient one, makes a
 * QFont of the result and lays the text out on one unwrapped line. Labels are first cut into
 * unbreakable pieces, and the widest piece counts. A null widget stands for the default font, 96
 * dpi, left to right, a scale of 1 and the compact layout.
 */
#include "app/common/text_styles.hpp"

#include <algorithm>
#include <cmath>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWidget>

namespace vexo::app::common {

namespace text_styles_detail {

template <class T>
void overlay(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

bool isOwnPieceScript(char32_t c) {
  switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
      return true;
    default:
      return false;
  }
}

// Carries the family and nothing else. Size, weight and spacing stay unset here, so where a style
// omits them too, fontFor() keeps those of the widget's own font.
TextStyle ambientStyle(const QWidget* context) {
  TextStyle base;
  const QFont font = context ? context->font() : QFont();
  base.family = font.family();
  return base;
}

QFont fontFor(const QWidget* context, const TextStyle& style) {
  const QFont base = context ? context->font() : QFont();
  const double dpi = context ? context->logicalDpiY() : 96.0;
  // The resolution is a divisor in TextStyle::font(), so zero or less is replaced by 96.
  return style.font(base, dpi > 0 ? dpi : 96.0);
}

double lineWidth(const QFont& font, const QString& text, Qt::LayoutDirection direction) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(direction);
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  double width = 0;
  if (line.isValid()) {
    // The line has to be filled before its width is read; a column limit of the whole text length
    // takes in all of it without setting a width to fit.
    line.setNumColumns(static_cast<int>(text.size()));
    width = line.naturalTextWidth();
  }
  layout.endLayout();
  return width;
}

}  // namespace text_styles_detail

namespace tsd = text_styles_detail;

TextStyle TextStyle::mergedOver(const TextStyle& base) const {
  if (!inherit) return *this;
  TextStyle out = base;
  tsd::overlay(out.family, family);
  // Fallbacks travel with their family: a style that names a family replaces the base's fallbacks,
  // even with an empty list.
  if (family) out.fallbackFamilies = fallbackFamilies;
  tsd::overlay(out.fontSize, fontSize);
  tsd::overlay(out.weight, weight);
  tsd::overlay(out.color, color);
  tsd::overlay(out.lineHeight, lineHeight);
  tsd::overlay(out.letterSpacing, letterSpacing);
  // Replaced as a whole list, not tag by tag; an empty list keeps the base's features.
  if (!features.empty()) out.features = features;
  return out;
}

// `logicalDpi` must not be zero. At 96 dpi a size of 14 px becomes 14 * 72 / 96 = 10.5 points.
QFont TextStyle::font(const QFont& base, double logicalDpi) const {
  QFont out = base;
  if (family) {
    QStringList families{*family};
    families.append(fallbackFamilies);
    out.setFamilies(families);
  }
  // Logical pixels to points at the device's logical resolution.
  if (fontSize) out.setPointSizeF(*fontSize * 72.0 / logicalDpi);
  if (weight) out.setWeight(static_cast<QFont::Weight>(std::clamp(*weight, 100, 900)));
  if (letterSpacing) out.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return out;
}

void keepValueLeftToRight(QWidget* value) {
  if (value) value->setLayoutDirection(Qt::LeftToRight);
}

TextStyle monoTextStyle(double fontSize, int weight, std::optional<QColor> color) {
  TextStyle style;
  style.inherit = true;
  style.family = QStringLiteral("JetBrains Mono");
  style.fontSize = fontSize;
  style.weight = weight;
  style.color = color;
  style.lineHeight = 1.4;
  style.features = {FontFeature{QStringLiteral("tnum"), 1}};
  return style;
}

TextStyle monoCaptionStyle(double fontSize, std::optional<QColor> color) {
  TextStyle style = monoTextStyle(fontSize, 600, color);
  style.letterSpacing = fontSize / 10.0;
  return style;
}

double textScaleOf(const QWidget* context) {
  if (context == nullptr) return 1.0;
  // QFontInfo reports the font actually resolved, in pixels even when the size was set in points.
  // 21 px gives 21 / 14 = 1.5.
  const double px = QFontInfo(context->font()).pixelSize();
  return px > 0 ? px / 14.0 : 1.0;
}

double measureTextWidth(const QWidget* context, const QString& text, const TextStyle& style) {
  const TextStyle merged = style.mergedOver(tsd::ambientStyle(context));
  const auto direction = context ? context->layoutDirection() : Qt::LeftToRight;
  return tsd::lineWidth(tsd::fontFor(context, merged), text, direction);
}

QStringList labelSegments(const QString& label) {
  static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
  QStringList pieces;
  for (const QString& word : label.split(kSpaces, Qt::SkipEmptyParts)) {
    QString run;
    auto flush = [&] {
      if (!run.isEmpty()) pieces.append(run);
      run.clear();
    };
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    qsizetype start = 0;
    // toNextBoundary() returns -1 past the end, which is not above `start` and ends the loop.
    for (qsizetype end = finder.toNextBoundary(); end > start; start = end, end = finder.toNextBoundary()) {
      const QString cluster = word.mid(start, end - start);
      // The cluster's first code point decides its script; marks that follow it stay in the same
      // piece.
      if (tsd::isOwnPieceScript(cluster.toUcs4().value(0))) {
        flush();
        pieces.append(cluster);
      } else {
        run.append(cluster);
        if (cluster == u"-" || cluster == u"/") flush();
      }
    }
    flush();
  }
  return pieces;
}

double widestLabelWidth(const QWidget* context, const QStringList& labels, const TextStyle& style) {
  const TextStyle merged = style.mergedOver(tsd::ambientStyle(context));
  const QFont font = tsd::fontFor(context, merged);
  const auto direction = context ? context->layoutDirection() : Qt::LeftToRight;
  double widest = 0;
  for (const QString& label : labels) {
    for (const QString& piece : labelSegments(label)) {
      const double width = tsd::lineWidth(font, piece, direction);
      // std::max(widest, NaN) would return `widest` and hide the failed measurement, so NaN is
      // passed on at once.
      if (std::isnan(width)) return width;
      widest = std::max(widest, width);
    }
  }
  return widest;
}

bool useCompactLayout(QSize viewSize) {
  // Both conditions must hold: 900 x 1200 has the width but is portrait, so it is compact.
  const bool wide = viewSize.width() >= 700 && viewSize.width() > viewSize.height();
  return !wide;
}

bool useCompactLayout(const QWidget* context) {
  if (context == nullptr) return true;
  return useCompactLayout(context->window()->size());
}

}  // namespace vexo::app::common
