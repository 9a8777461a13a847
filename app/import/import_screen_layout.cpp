/*
 * Works out positions and sizes for the import screen from plain numbers, and upper-cases captions
 * by language. No function here keeps state between calls. Out-of-range input, such as a negative
 * panel height or a zero column count, is clamped instead of refused.
 */
#include "app/import/import_screen_layout.hpp"

#include "app/common/figure_texts.hpp"
#include "app/shell/import_layout.hpp"
#include "app/shell/ui_language.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace vexo::app::imports {

// Tries the wider row first and takes it when one tile leaves enough room for the label. With four
// tiles, a label 100 wide and scale 1, width 1000 leaves (1000 - 36) / 4 - 110.8 = 130.2, so 4
// fit; width 999 leaves 129.95, so it falls to 2.
int sourcePickerColumns(int tiles, double width, double widestLabel, double textScale) {
  const double scale = std::isfinite(textScale) && textScale > 0 ? textScale : 1.0;
  const double least = kSourceTileLeastLabel * scale;
  const double label = std::isfinite(widestLabel) ? widestLabel : 0.0;
  std::vector<int> candidates = tiles == 4 ? std::vector<int>{4, 2} : std::vector<int>{std::max(1, tiles)};
  for (int c : candidates) {
    const double room = (width - kSourceTileGap * (c - 1)) / c - kSourceTileFixedWidth;
    const double need = c == 4 ? std::max(label, least) : label;
    if (room >= need) return c;
  }
  return 1;
}

std::vector<QRect> sourceTileRects(int tiles, int columns, int width, int rowHeight) {
  std::vector<QRect> rects;
  const int c = std::max(1, columns);
  const int tileWidth = c == 1 ? width : (width - kSourceTileGap * (c - 1)) / c;
  for (int i = 0; i < tiles; ++i) {
    const int row = i / c;
    const int col = i % c;
    rects.emplace_back(col * (tileWidth + kSourceTileGap), row * (rowHeight + kSourceRowGap), tileWidth, rowHeight);
  }
  return rects;
}

// Both the share cap and the room above the inset bound the height. In a 400 by 800 view with
// inset 300, a wanted 600 meets cap 704 and room 500, so the panel is 500 high and starts at y 0.
QRect compactSheetPanelRect(QSize view, int wanted, int bottomInset) {
  const int inset = std::clamp(bottomInset, 0, std::max(0, view.height()));
  const int room = view.height() - inset;
  const int cap = static_cast<int>(std::floor(view.height() * kCompactSheetMaxShare));
  const int height = std::clamp(wanted, 0, std::max(0, std::min(cap, room)));
  return QRect(0, room - height, std::max(0, view.width()), height);
}

QRect floatingBannerRect(QSize page, int wanted, const std::function<int(int)>& height) {
  // The body's side margins, and above the bottom margin the panes' own
  // 12 inside their frames.
  constexpr int kSide = shell::kImportBodyPaddingH;
  constexpr int kBottom = shell::kImportBodyPaddingV + 12;
  const int room = std::max(0, page.width() - 2 * kSide);
  // The page's room wins over the 420 minimum, so a narrow page gets a narrower notice.
  const int width = std::min(room, std::max(wanted, 420));
  const int h = height ? height(width) : 0;
  return QRect((page.width() - width) / 2, page.height() - kBottom - h, width, h);
}

int pasteSheetFieldLines(const QString& text) {
  const int lines = static_cast<int>(text.count(QLatin1Char('\n'))) + 1;
  return std::clamp(lines, 4, 10);
}


QString upperCaseForLanguage(const QString& text, const QString& languageCode) {
  // A deprecated code ("iw", "in") is read as its current one first.
  return common::upperForLanguage(text, shell::canonicalLanguageCode(languageCode.toLower()));
}

QString upperCaseForLocale(const QString& text, const QLocale& locale) {
  const QString name = locale.name();
  return upperCaseForLanguage(text, name.section(QLatin1Char('_'), 0, 0));
}

}  // namespace vexo::app::imports
