#pragma once
// The import screen's measures as pure functions of sizes: how many source
// tiles stand in a row, where the tiles go, where the compact sheet's panel
// sits, how high the paste sheet's field is; and the captions' upper-casing
// for the screen's language.

#include <QLocale>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

#include "app/common/enums.hpp"

namespace vexo::app::imports {

// The sources of the import screen's input.
using common::screen::ImportSource;

inline constexpr int kSourceTileGap = 12;
inline constexpr int kSourceRowGap = 8;
// The part of a tile's width that is not its label: the icon box, the gaps,
// the paddings and the check badge.
inline constexpr double kSourceTileFixedWidth = 110.8;
// The least room a label gets when four tiles share a row.
inline constexpr double kSourceTileLeastLabel = 130.0;

// How many of `tiles` tiles (3, or 4 with the corporate tile) stand in a row
// of `width` when the widest unbreakable label piece is `widestLabel` wide
// and the text scale is `textScale`: 3 → 3 or 1, 4 → 4, 2 or 1.
int sourcePickerColumns(int tiles, double width, double widestLabel, double textScale);

// The tiles' rectangles, in table order, for `columns` to a row of `width`;
// each row is `rowHeight` high.
std::vector<QRect> sourceTileRects(int tiles, int columns, int width, int rowHeight);

// The compact sheet's panel in a view of `view`: at the bottom, full width,
// at most 88 % of the height, above `bottomInset` (an on-screen keyboard);
// `wanted` is the height its content asks for.
inline constexpr double kCompactSheetMaxShare = 0.88;
QRect compactSheetPanelRect(QSize view, int wanted, int bottomInset);

// The floating notice of the wide page in a page of `page`: as wide as it
// asks (`wanted`), at least 420 and at most the body's width between its
// side margins, centred, its bottom 34 above the page's; `height` is its
// height at that width.
QRect floatingBannerRect(QSize page, int wanted, const std::function<int(int)>& height);

// The paste sheet's field: as many lines as the text holds, from 4 to 10.
int pasteSheetFieldLines(const QString& text);

// `text` in capitals for the language of `locale`: deprecated language codes
// read as their preferred ones, and Turkish and Azerbaijani put a dotted
// capital I for every "i".
QString upperCaseForLocale(const QString& text, const QLocale& locale);
QString upperCaseForLanguage(const QString& text, const QString& languageCode);

}  // namespace vexo::app::imports
