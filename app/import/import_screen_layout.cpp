#include "app/import/import_screen_layout.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace vexo::app::imports {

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

QRect compactSheetPanelRect(QSize view, int wanted, int bottomInset) {
  const int inset = std::clamp(bottomInset, 0, std::max(0, view.height()));
  const int room = view.height() - inset;
  const int cap = static_cast<int>(std::floor(view.height() * kCompactSheetMaxShare));
  const int height = std::clamp(wanted, 0, std::max(0, std::min(cap, room)));
  return QRect(0, room - height, std::max(0, view.width()), height);
}

int pasteSheetFieldLines(const QString& text) {
  const int lines = static_cast<int>(text.count(QLatin1Char('\n'))) + 1;
  return std::clamp(lines, 4, 10);
}

namespace screen_layout_detail {

// Deprecated language subtags with their preferred values.
QString preferredLanguage(const QString& code) {
  static const std::initializer_list<std::pair<const char*, const char*>> kPreferred = {
      {"iw", "he"},   {"in", "id"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"},
      {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"},
      {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"},
      {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"},
      {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
      {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"},
      {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
      {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"},
      {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"},
      {"pry", "prt"}, {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
      {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"},
      {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"},
      {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"}};
  const QString lower = code.toLower();
  for (const auto& [old, preferred] : kPreferred)
    if (lower == QLatin1String(old)) return QString::fromLatin1(preferred);
  return lower;
}

}  // namespace screen_layout_detail

QString upperCaseForLanguage(const QString& text, const QString& languageCode) {
  const QString language = screen_layout_detail::preferredLanguage(languageCode);
  if (language == QLatin1String("tr") || language == QLatin1String("az")) {
    QString dotted = text;
    dotted.replace(QLatin1Char('i'), QChar(0x0130));
    return dotted.toUpper();
  }
  return text.toUpper();
}

QString upperCaseForLocale(const QString& text, const QLocale& locale) {
  const QString name = locale.name();
  return upperCaseForLanguage(text, name.section(QLatin1Char('_'), 0, 0));
}

}  // namespace vexo::app::imports
