#pragma once
// The one monospace face with tabular figures for numbers, addresses, keys
// and log excerpts; label widths measured from the actual texts in the
// current font; the one test between the compact (stacked) and the wide
// (side by side) layout.

#include <optional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace vexo::app::common {

struct FontFeature {
  QString tag;  // "tnum"
  int value = 1;
  bool operator==(const FontFeature&) const = default;
};

// A text style: the fields set override the ambient style they are merged
// over; the unset ones inherit it. Sizes and spacing in logical pixels.
struct TextStyle {
  bool inherit = true;
  std::optional<QString> family{};
  QStringList fallbackFamilies{};
  std::optional<double> fontSize;
  std::optional<int> weight;  // 100 to 900
  std::optional<QColor> color{};
  std::optional<double> lineHeight{};  // a multiple of the size
  std::optional<double> letterSpacing{};
  std::vector<FontFeature> features{};

  bool operator==(const TextStyle&) const = default;

  // `base` with this style's fields over it (a style that does not inherit
  // replaces it).
  TextStyle mergedOver(const TextStyle& base) const;
  // `base` with the family, size, weight and spacing of this style. Font
  // features need Qt 6.7 (JetBrains Mono's figures are tabular by design);
  // the line height and colour are the painter's.
  QFont font(const QFont& base, double logicalDpi = 96.0) const;
};

TextStyle monoTextStyle(double fontSize, int weight = 400, std::optional<QColor> color = std::nullopt);
// A value set in the monospace family (a key, an address, a pin, a port, a
// line of configuration) reads left to right in every UI language: laid out
// right to left, an address's ":port" or a key's trailing "=" would move to
// the other end. Captions in that family are words and mirror with the UI.
void keepValueLeftToRight(QWidget* value);
TextStyle monoCaptionStyle(double fontSize = 10.5, std::optional<QColor> color = std::nullopt);

// The width of `text` on one line in `style` merged over the context's
// font, in the context's direction.
double measureTextWidth(const QWidget* context, const QString& text, const TextStyle& style);

// The pieces of `label` that no line break divides: the words, each
// character of a Han, Hiragana, Katakana, Hangul or Bopomofo run on its
// own, the rest of a word cut after each "-" and "/". Words are walked by
// user-perceived characters, so a combining mark stays with its base.
QStringList labelSegments(const QString& label);

// The width of the widest unbreakable piece of any label; 0 without one.
double widestLabelWidth(const QWidget* context, const QStringList& labels, const TextStyle& style);

// The user's text scale as the context's font shows it: its pixel size
// over the 14 px body size; 1 when the size is not known.
double textScaleOf(const QWidget* context);

// Compact below 700 logical pixels of width or in portrait (a square view
// is portrait); the context's size is its window's.
bool useCompactLayout(QSize viewSize);
bool useCompactLayout(const QWidget* context);

}  // namespace vexo::app::common
