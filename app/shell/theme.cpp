/*
 * Turns a theme mode, an accent and a density into an AppTheme value and puts it on widget trees
 * as palette, font and style sheet. Constant colour tables feed surfacePalette and accentPalette;
 * appTheme copies their colours into AppColors and derives the scheme from them. installTheme
 * stores a shared copy in a ThemeHolder under the root and remembers it as the last installed one.
 * themeOf climbs from a widget to the nearest holder, then falls back on that last theme, then on
 * the default dark one. This shared state has no lock, so it belongs to the GUI thread.
 */
#include "app/shell/theme.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>

namespace vexo::app::shell {

namespace {

// fromRgba keeps the top byte as alpha, where QColor's constructor from a QRgb drops it:
// 0x0D14100A becomes red 20, green 16, blue 10 with alpha 13 of 255.
QColor themeArgb(unsigned argb) { return QColor::fromRgba(argb); }

// Opaque colours carry alpha FF.
QColor themeRgb(unsigned rgb) { return QColor::fromRgba(0xFF000000u | rgb); }

// The values fill SurfacePalette by position, and since they are all colours, a changed field
// order would swap them without a build error. The themeArgb entries are translucent and tint
// whatever lies beneath. These objects are built during static initialisation, so another file's
// static initialiser cannot count on them.
const SurfacePalette kLightSurfaces{themeRgb(0xF6F5F2), themeRgb(0xFFFFFF),    themeRgb(0xFBFAF7),
                                    themeRgb(0xF0EEE9), themeArgb(0x0D14100A), themeArgb(0x1714100A),
                                    themeRgb(0x16140E), themeRgb(0x4A463C),    themeRgb(0x7A7468),
                                    themeRgb(0xA8A294), themeArgb(0x1714100A), themeArgb(0x2E14100A)};
const SurfacePalette kDarkSurfaces{themeRgb(0x07090F), themeRgb(0x0E1118),    themeRgb(0x131722),
                                   themeRgb(0x1A1F2C), themeArgb(0x0DB4C8FF), themeArgb(0x1AB4C8FF),
                                   themeRgb(0xEEF3FF), themeRgb(0xB8C2D4),    themeRgb(0x6E7891),
                                   themeRgb(0x404A5E), themeArgb(0x1A7896C8), themeArgb(0x337896C8)};
const SurfacePalette kWarmSurfaces{themeRgb(0x15140F), themeRgb(0x1D1C17),    themeRgb(0x211F1A),
                                   themeRgb(0x28261F), themeArgb(0x0DFFFFFF), themeArgb(0x17FFFFFF),
                                   themeRgb(0xF4F1E8), themeRgb(0xC9C4B6),    themeRgb(0x8E8878),
                                   themeRgb(0x5E5849), themeArgb(0x1AFFFFFF), themeArgb(0x33FFFFFF)};

// Full ARGB values, read through themeArgb. soft and mid repeat the accent's RGB with less alpha:
// 0x24 is 36 of 255, about 14 %, and 0x8C is 140, about 55 %. The sixth row uses the slightly
// stronger 0x29 and 0x99.
struct DarkAccentRow {
  unsigned accent, accent2, soft, mid, on, emphasis;
};
// In AppAccent's order.
constexpr std::array<DarkAccentRow, 8> kDarkAccents{{
    {0xFF2BF3A3, 0xFF1AD6FF, 0x242BF3A3, 0x8C2BF3A3, 0xFF04140D, 0xFF5AF9BD},
    {0xFF1AD6FF, 0xFF7C4DFF, 0x241AD6FF, 0x8C1AD6FF, 0xFF001620, 0xFF65E7FF},
    {0xFFFF3EB3, 0xFF7C4DFF, 0x24FF3EB3, 0x8CFF3EB3, 0xFF1A0212, 0xFFFF6EC7},
    {0xFFFFB648, 0xFFFF5E3A, 0x24FFB648, 0x8CFFB648, 0xFF1A0E00, 0xFFFFC878},
    {0xFFC9FF3D, 0xFF2BF3A3, 0x24C9FF3D, 0x8CC9FF3D, 0xFF0E1500, 0xFFD8FF6A},
    {0xFFA76BFF, 0xFFFF5CF3, 0x29A76BFF, 0x99A76BFF, 0xFF0D0420, 0xFFBF90FF},
    {0xFFFF5577, 0xFFFF3EB3, 0x24FF5577, 0x8CFF5577, 0xFF1A0008, 0xFFFF7B97},
    {0xFFE7C87A, 0xFFFFB648, 0x24E7C87A, 0x8CE7C87A, 0xFF1A1305, 0xFFEFD79A},
}};

// Plain RGB without alpha, unlike the dark rows, so a value must go through themeRgb or have its
// alpha added. The remaining palette fields are not stored: accentPalette uses fixed colours for
// two of them and makes the mid tone from accent.
struct LightAccentRow {
  unsigned accent, soft, emphasis;
};
// The rows need the same order as kDarkAccents, because accentPalette uses one index for both
// tables. A new accent needs a row in each.
constexpr std::array<LightAccentRow, 8> kLightAccents{{
    {0x1F9D72, 0xD3EFE2, 0x178861},
    {0x1F97B3, 0xD4EBF1, 0x1B839C},
    {0xFA32AE, 0xFED8F0, 0xDA2C97},
    {0xBA7F1B, 0xF2E7D4, 0xA26E17},
    {0x75961B, 0xE5EBD4, 0x668317},
    {0xA56DF9, 0xEEE3FE, 0x905FD9},
    {0xFA456D, 0xFEDCE3, 0xDA3C5F},
    {0xA9861B, 0xEFE8D4, 0x937517},
}};

const SignalColors kSignals{themeRgb(0xE23A4F),    themeArgb(0x24E23A4F), themeRgb(0xF5A623),
                            themeArgb(0x29F5A623), themeRgb(0x1AD6FF),    themeArgb(0x241AD6FF)};

// Blends each channel, alpha included, and rounds to the nearest whole value: from 10 to 20 at t =
// 0.25 gives 12.5, so 13. The clamp keeps a channel within 0..255 when t lies outside 0..1, as an
// overshooting animation curve may deliver.
QColor lerpColor(const QColor& a, const QColor& b, double t) {
  auto mix = [t](int x, int y) { return std::clamp(static_cast<int>(std::lround(x + (y - x) * t)), 0, 255); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

// The colour fields of each set, in their declared order, for the blend.
template <class Set, class Fn>
void forEachColorPair(Set& out, const Set& a, const Set& b, Fn&& fn);

// These overloads are more specialised than the general template declared above, which has no
// body, so a set type without its own overload does not build. A field missing from the list is
// not blended: AppColors::lerp starts from a copy of the first set, and the field would keep that
// set's colour for the whole transition.
template <class Fn>
void forEachColorPair(AccentPalette& o, const AccentPalette& a, const AccentPalette& b, Fn&& fn) {
  for (auto m : {&AccentPalette::accent, &AccentPalette::accent2, &AccentPalette::accentSoft, &AccentPalette::accentMid,
                 &AccentPalette::onAccent, &AccentPalette::accentEmphasis})
    o.*m = fn(a.*m, b.*m);
}
template <class Fn>
void forEachColorPair(StatusColors& o, const StatusColors& a, const StatusColors& b, Fn&& fn) {
  for (auto m : {&StatusColors::danger, &StatusColors::dangerSoft, &StatusColors::dangerMid, &StatusColors::warning,
                 &StatusColors::warningSoft, &StatusColors::warningMid, &StatusColors::success,
                 &StatusColors::successSoft, &StatusColors::successMid})
    o.*m = fn(a.*m, b.*m);
}
template <class Fn>
void forEachColorPair(SignalColors& o, const SignalColors& a, const SignalColors& b, Fn&& fn) {
  for (auto m : {&SignalColors::danger, &SignalColors::dangerSoft, &SignalColors::warning, &SignalColors::warningSoft,
                 &SignalColors::info, &SignalColors::infoSoft})
    o.*m = fn(a.*m, b.*m);
}

QString qssColor(const QColor& c) {
  // Alpha is written as 0..255, which Qt style sheets accept, and not as the 0..1 of web CSS:
  // 0x0D14100A becomes rgba(20,16,10,13).
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// The QSS font shorthand of one style: weight, size in pixels, families.
QString qssFont(const TextStyle& s) {
  QStringList quoted;
  // Quoted because a family name may hold blanks. The joined list is the last argument filled in,
  // so a percent sign in a name cannot be taken for a marker. Line height and letter spacing are
  // not part of the result.
  for (const auto& f : s.families()) quoted << QLatin1Char('"') + f + QLatin1Char('"');
  return QStringLiteral("font-weight: %1; font-size: %2px; font-family: %3;")
      .arg(s.weight)
      .arg(s.size)
      .arg(quoted.join(QLatin1Char(',')));
}

// Ties a theme to a root widget. Being the root's child, it is deleted along with it, while the
// shared pointer lets the theme itself live on in lastInstalled.
class ThemeHolder final : public QObject {
 public:
  explicit ThemeHolder(QWidget* root) : QObject(root) { setObjectName(kName); }
  // The class has no Q_OBJECT, so findChild sees it as a plain QObject and this name alone tells
  // it from the root's other children. No other direct child may carry it.
  static constexpr const char* kName = "vexo_theme_holder";
  std::shared_ptr<const AppTheme> theme;
};

}  // namespace

QStringList TextStyle::families() const {
  // The app's own family goes first, since Qt tries the families in order and turns to the
  // fallbacks for characters the earlier ones lack.
  QStringList all{QString::fromLatin1(kFamily)};
  all << fontFallbacks;
  return all;
}

QFont TextStyle::font() const {
  QFont f;
  f.setFamilies(families());
  // QFont takes whole pixels, so 13.5 becomes 14 and 10.5 becomes 11. The lower bound of 1 matters
  // because Qt rejects a pixel size of 0 or less and would keep the font's default size.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  // The spacing is in pixels, not a share of the size, so it has to be chosen anew when a style's
  // size changes. The style's line height has no counterpart in QFont and is not carried over.
  f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

// Blends every listed colour on its own; with no other set to go to, the result is this set
// unchanged. Since out begins as a copy, a colour added to AppColors stays at its starting value
// until it is listed here.
AppColors AppColors::lerp(const AppColors* other, double t) const {
  if (other == nullptr) return *this;
  auto blend = [t](const QColor& a, const QColor& b) { return lerpColor(a, b, t); };
  AppColors out = *this;
  forEachColorPair(out.accentPalette, accentPalette, other->accentPalette, blend);
  for (auto m : {&AppColors::background, &AppColors::surface, &AppColors::surfaceRaised, &AppColors::surfaceHigh,
                 &AppColors::overlaySubtle, &AppColors::overlay, &AppColors::textPrimary, &AppColors::textSecondary,
                 &AppColors::textTertiary, &AppColors::textFaint, &AppColors::line, &AppColors::lineStrong})
    out.*m = blend(this->*m, other->*m);
  forEachColorPair(out.status, status, other->status, blend);
  forEachColorPair(out.signalColors, signalColors, other->signalColors, blend);
  return out;
}

AppMetrics AppMetrics::lerp(const AppMetrics* other, double t) const {
  if (other == nullptr) return *this;
  // Metrics jump at the midpoint instead of sliding, so a layout never sees sizes between two
  // densities: 0.49 still gives this set, 0.5 the other.
  if (t < 0.5) return *this;  // false for NaN: a t that is no number switches
  return *other;
}

const SurfacePalette& surfacePalette(Brightness brightness, bool warm) {
  // Light wins over warm: there is no warm light palette, so the flag counts for dark themes only.
  if (brightness == Brightness::light) return kLightSurfaces;
  return warm ? kWarmSurfaces : kDarkSurfaces;
}

// The accent's number is the row index in both tables. at() throws std::out_of_range for a value
// beyond the eight rows, where operator[] would read past the table.
AccentPalette accentPalette(AppAccent accent, Brightness brightness) {
  const auto index = static_cast<std::size_t>(accent);
  if (brightness == Brightness::light) {
    const auto& row = kLightAccents.at(index);
    // In a light theme every accent shares one accent2 and white as onAccent. The mid tone is the
    // accent with alpha 0x4D, 77 of 255 or about 30 %: 0x1F9D72 becomes 0x4D1F9D72. The soft tone
    // is opaque here, unlike the translucent one of the dark rows.
    return {themeRgb(row.accent), themeRgb(0x2563C1),    themeRgb(row.soft), themeArgb(0x4D000000u | row.accent),
            themeRgb(0xFFFFFF),   themeRgb(row.emphasis)};
  }
  const auto& row = kDarkAccents.at(index);
  return {themeArgb(row.accent), themeArgb(row.accent2), themeArgb(row.soft),
          themeArgb(row.mid),    themeArgb(row.on),      themeArgb(row.emphasis)};
}

// Danger and warning are fixed, but success takes the accent's three tones. It therefore changes
// with the user's accent and must be computed after the accent palette.
StatusColors statusColors(const AccentPalette& accent) {
  return {themeRgb(0xFF3D6E), themeArgb(0x24FF3D6E), themeArgb(0x80FF3D6E),
          themeRgb(0xF5A623), themeArgb(0x24F5A623), themeArgb(0x80F5A623),
          accent.accent,      accent.accentSoft,     accent.accentMid};
}

const SignalColors& signalColors() { return kSignals; }

DensityMetrics densityMetrics(AppDensity density) {
  // There is no default label, so a compiler that checks switches can report a density added
  // later. The standard case and any value outside the enum both end at the return below.
  switch (density) {
    case AppDensity::compact:
      return {26, 10, 6, 6, -2, -2};
    case AppDensity::comfy:
      return {38, 16, 12, 14, 2, 2};
    case AppDensity::standard:
      break;
  }
  return {32, 14, 10, 10, 0, 0};
}

TextStyle appTextStyle(int weight, double height, double size, double letterSpacing, QColor color,
                       QStringList fontFallbacks) {
  TextStyle s;
  s.weight = weight;
  s.height = height;
  s.size = size;
  s.letterSpacing = letterSpacing;
  s.color = color;
  s.fontFallbacks = std::move(fontFallbacks);
  return s;
}

AppTextTheme appTextTheme(const QStringList& fb, const QColor& c) {
  // Takes the size first, while appTextStyle wants weight, height, size, so this is where the
  // order is swapped. The spacing scales with the size: -0.72 at 36 pixels and -0.56 at 28 are
  // both -0.02 of it. A changed size needs a new spacing.
  auto st = [&](double size, int weight, double height, double spacing) {
    return appTextStyle(weight, height, size, spacing, c, fb);
  };
  // Filled by position in AppTextTheme's declared order; adding or moving a field there shifts
  // every style after it.
  return {st(36, 600, 1.1, -0.72),  st(28, 600, 1.1, -0.56),  st(22, 600, 1.1, -0.33),  st(20, 600, 1.45, -0.2),
          st(18, 600, 1.45, -0.18), st(16, 600, 1.45, -0.16), st(17, 600, 1.45, -0.17), st(14, 600, 1.45, 0),
          st(13, 600, 1.45, 0),     st(14, 400, 1.45, 0),     st(13.5, 400, 1.45, 0),   st(12.5, 400, 1.45, 0),
          st(13, 500, 1.45, 0),     st(11.5, 500, 1.45, 0),   st(10.5, 600, 1.2, 0)};
}

// The order matters: the surface and accent colours are filled in first, because the status
// colours, the scheme and the text styles read them from t. Everything is copied into the result,
// which keeps no reference to the tables.
AppTheme appTheme(AppAccent accent, Brightness brightness, AppDensity density, const QStringList& fontFallbacks,
                  bool warm) {
  AppTheme t;
  t.brightness = brightness;
  // A warm request with light brightness is dropped, so t.warm is true only when the warm palette
  // was really used.
  t.warm = warm && brightness == Brightness::dark;
  const SurfacePalette& s = surfacePalette(brightness, t.warm);
  AppColors& c = t.colors;
  c.accentPalette = accentPalette(accent, brightness);
  c.background = s.background;
  c.surface = s.surface;
  c.surfaceRaised = s.surfaceRaised;
  c.surfaceHigh = s.surfaceHigh;
  c.overlaySubtle = s.overlaySubtle;
  c.overlay = s.overlay;
  c.textPrimary = s.textPrimary;
  c.textSecondary = s.textSecondary;
  c.textTertiary = s.textTertiary;
  c.textFaint = s.textFaint;
  c.line = s.line;
  c.lineStrong = s.lineStrong;
  c.status = statusColors(c.accentPalette);
  c.signalColors = kSignals;
  t.metrics.density = densityMetrics(density);

  const AccentPalette& a = c.accentPalette;
  const bool light = brightness == Brightness::light;
  ColorScheme& k = t.scheme;
  k.brightness = brightness;
  k.primary = a.accent;
  k.onPrimary = a.onAccent;
  k.primaryContainer = a.accentSoft;
  k.onPrimaryContainer = a.accent;
  k.secondary = a.accent2;
  k.onSecondary = a.onAccent;
  k.secondaryContainer = a.accentSoft;
  k.onSecondaryContainer = a.accent2;
  k.tertiary = kSignals.info;
  // The info colour behind this text is the same in both brightnesses; just the text on it
  // changes, white in a light theme and near black in a dark one.
  k.onTertiary = light ? themeRgb(0xFFFFFF) : themeRgb(0x001620);
  k.error = kSignals.danger;
  k.onError = themeRgb(0xFFFFFF);
  k.errorContainer = kSignals.dangerSoft;
  k.onErrorContainer = kSignals.danger;
  k.surface = c.surface;
  k.onSurface = c.textPrimary;
  k.surfaceContainerLowest = c.background;
  k.surfaceContainerLow = c.surfaceRaised;
  k.surfaceContainer = c.surfaceRaised;
  k.surfaceContainerHigh = c.surfaceHigh;
  k.surfaceContainerHighest = c.surfaceHigh;
  k.onSurfaceVariant = c.textSecondary;
  k.outline = c.lineStrong;
  k.outlineVariant = c.line;
  k.shadow = themeRgb(0x000000);
  k.scrim = themeArgb(0x8A000000);
  // The inverse pair must stand out from the normal surface. A light theme uses two tones that
  // also occur in kDarkSurfaces; a dark one stays dark and uses its highest surface with its
  // normal text.
  k.inverseSurface = light ? themeRgb(0x131722) : c.surfaceHigh;
  k.onInverseSurface = light ? themeRgb(0xEEF3FF) : c.textPrimary;
  k.inversePrimary = a.accent2;

  t.text = appTextTheme(fontFallbacks, c.textPrimary);
  return t;
}

AppTheme lightAppTheme(AppAccent accent, AppDensity density, const QStringList& fontFallbacks) {
  return appTheme(accent, Brightness::light, density, fontFallbacks);
}
AppTheme darkAppTheme(AppAccent accent, AppDensity density, const QStringList& fontFallbacks) {
  return appTheme(accent, Brightness::dark, density, fontFallbacks);
}
// Warm is a variant of dark, not a third brightness, so code that tests brightness treats it as
// dark.
AppTheme warmAppTheme(AppAccent accent, AppDensity density, const QStringList& fontFallbacks) {
  return appTheme(accent, Brightness::dark, density, fontFallbacks, true);
}

// The dark half holds the warm look when the mode is warm. shownTheme relies on this: it returns
// pair.dark for both modes, so the pair has to be built with the same mode it is later asked for.
ThemePair buildThemePair(AppThemeMode mode, AppAccent accent, AppDensity density, const QStringList& fontFallbacks) {
  return {lightAppTheme(accent, density, fontFallbacks), mode == AppThemeMode::warm
                                                             ? warmAppTheme(accent, density, fontFallbacks)
                                                             : darkAppTheme(accent, density, fontFallbacks)};
}

// Returns a reference into pair, so the pair must outlive its use. systemIsDark counts for the
// system mode only.
const AppTheme& shownTheme(const ThemePair& pair, AppThemeMode mode, bool systemIsDark) {
  switch (mode) {
    case AppThemeMode::light:
      return pair.light;
    case AppThemeMode::dark:
    case AppThemeMode::warm:
      return pair.dark;
    case AppThemeMode::system:
      break;
  }
  return systemIsDark ? pair.dark : pair.light;
}

AppTheme buildTheme(AppThemeMode mode, AppAccent accent, AppDensity density, const QStringList& fontFallbacks,
                    bool systemIsDark) {
  // The pair is a temporary that lives until the end of this statement. Returning by value copies
  // the chosen half in time; returning a reference would leave it dangling.
  return shownTheme(buildThemePair(mode, accent, density, fontFallbacks), mode, systemIsDark);
}

// Judges by the window colour's lightness, the mean of its largest and smallest channel: 0x07090F
// gives 11 and counts as dark, 0xF6F5F2 gives 244 and counts as light. It reads the application's
// palette, so after installApplicationPalette the answer reflects the installed theme; ask for the
// system's preference before that. Without an application the answer is dark.
bool systemPrefersDark() {
  if (QGuiApplication::instance() == nullptr) return true;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

AppTheme lerpTheme(const AppTheme& from, const AppTheme& to, double t) {
  // Brightness, warm flag, scheme and text styles cannot fade, so they come whole from the nearer
  // side. Only the colours blend: at t = 0.5 they are halfway while everything else is already the
  // target's.
  AppTheme out = (t < 0.5) ? from : to;
  out.colors = from.colors.lerp(&to.colors, t);
  out.metrics = from.metrics.lerp(&to.metrics, t);
  return out;
}

QPalette AppTheme::palette() const {
  const AppColors& c = colors;
  const AccentPalette& a = c.accentPalette;
  QPalette p;
  // Active and inactive windows get the same colours, so a window does not change its look when it
  // loses focus. The disabled group is set apart below, and roles not named there keep the values
  // of a default palette.
  auto both = [&p](QPalette::ColorRole role, const QColor& color) {
    p.setColor(QPalette::Active, role, color);
    p.setColor(QPalette::Inactive, role, color);
  };
  both(QPalette::Window, c.background);
  both(QPalette::WindowText, c.textPrimary);
  both(QPalette::Base, c.surface);
  both(QPalette::AlternateBase, c.surfaceRaised);
  both(QPalette::Text, c.textPrimary);
  both(QPalette::Button, c.surface);
  both(QPalette::ButtonText, c.textPrimary);
  both(QPalette::BrightText, scheme.onError);
  both(QPalette::Highlight, a.accent);
  both(QPalette::HighlightedText, a.onAccent);
  both(QPalette::Link, a.accent);
  both(QPalette::LinkVisited, a.accentEmphasis);
  both(QPalette::ToolTipBase, c.surfaceHigh);
  both(QPalette::ToolTipText, c.textPrimary);
  both(QPalette::PlaceholderText, c.textTertiary);
  both(QPalette::Light, c.surfaceHigh);
  both(QPalette::Midlight, c.surfaceRaised);
  both(QPalette::Mid, c.lineStrong);
  both(QPalette::Dark, c.background);
  both(QPalette::Shadow, scheme.shadow);
  p.setColor(QPalette::Disabled, QPalette::Window, c.background);
  p.setColor(QPalette::Disabled, QPalette::Base, c.surface);
  p.setColor(QPalette::Disabled, QPalette::Button, c.surface);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    p.setColor(QPalette::Disabled, role, c.textFaint);
  return p;
}

// Writes the sheet as one string in which order counts. Rules of equal weight are won by the later
// one, so the broad QWidget rule has to stay first and the button kinds after the plain button.
// Each arg() call fills the lowest markers still open, so the calls must follow the numbering; a
// marker used twice is filled in both places.
QString AppTheme::styleSheet() const {
  const AppColors& c = colors;
  const AccentPalette& a = c.accentPalette;
  const DensityMetrics& d = metrics.density;
  const QString fg = qssColor(a.onAccent);
  // Overlays of the foreground at 8 % (hover) and 10 % (pressed, focus).
  auto over = [&](const QColor& base, const QColor& ink, double amount) {
    // The ink takes over the base's alpha, so the blend shifts the colour without making the fill
    // more or less opaque. With base red 43 and ink red 4, 8 % gives 39.88, so 40.
    return qssColor(lerpColor(base, QColor(ink.red(), ink.green(), ink.blue(), base.alpha()), amount));
  };
  QString s;
  s += QStringLiteral("QWidget{%1 color:%2;}").arg(qssFont(text.bodyMedium), qssColor(c.textPrimary));
  // Buttons: height controlHeight (min-height counts the content box, so the
  // outlined border comes off it), side padding paddingHorizontal.
  const QString buttonBox =
      QStringLiteral("padding:0px %1px; border-radius:6px; %2").arg(d.paddingHorizontal).arg(qssFont(text.labelLarge));
  // buttonBox brings labelLarge's weight, and the font-weight after it wins as the later
  // declaration. The pressed and focus rule stands after hover, so a button that is both hovered
  // and pressed shows the stronger overlay.
  s += QStringLiteral(
           "QPushButton,QPushButton[vexoKind=\"filled\"]{background-color:%1; color:%2; border:none; "
           "min-height:%3px; max-height:%3px; min-width:0px; %4 font-weight:600;}"
           "QPushButton:hover{background-color:%5;}"
           "QPushButton:pressed,QPushButton:focus{background-color:%6;}")
           .arg(qssColor(a.accent), fg)
           .arg(d.controlHeight)
           .arg(buttonBox, over(a.accent, a.onAccent, 0.08), over(a.accent, a.onAccent, 0.10));
  // Height, colours and weight are replaced here; padding, radius and font still come from the
  // plain button rule. An attribute weighs as much as a state, so this rule must follow the plain
  // one: placed before it, a focused outlined button would take the accent fill.
  s += QStringLiteral(
           "QPushButton[vexoKind=\"outlined\"]{background-color:%1; color:%2; border:1px solid %3; "
           "min-height:%4px; max-height:%4px; font-weight:%5;}"
           "QPushButton[vexoKind=\"outlined\"]:hover{background-color:%6;}")
           .arg(qssColor(c.surface), qssColor(c.textPrimary), qssColor(c.lineStrong))
           .arg(d.controlHeight - 2)
           .arg(text.labelLarge.weight)
           .arg(qssColor(c.surfaceRaised));
  s += QStringLiteral(
           "QPushButton[vexoKind=\"text\"]{background-color:transparent; color:%1; border:none; "
           "font-weight:%2;}"
           "QPushButton[vexoKind=\"text\"]:hover{background-color:%3;}")
           .arg(qssColor(c.textSecondary))
           .arg(text.labelLarge.weight)
           .arg(qssColor(c.overlay));
  // The confirming button of a question that removes something: filled in
  // the danger colour, so it never reads as the positive action.
  s += QStringLiteral(
           "QPushButton[vexoKind=\"destructive\"]{background-color:%1; color:%2; border:none; "
           "min-height:%3px; max-height:%3px; font-weight:600;}"
           "QPushButton[vexoKind=\"destructive\"]:hover{background-color:%4;}"
           "QPushButton[vexoKind=\"destructive\"]:pressed,QPushButton[vexoKind=\"destructive\"]:focus{"
           "background-color:%5;}")
           .arg(qssColor(scheme.error), qssColor(scheme.onError))
           .arg(d.controlHeight)
           .arg(over(scheme.error, scheme.onError, 0.08), over(scheme.error, scheme.onError, 0.10));
  // For icon buttons the zero padding undoes the side padding of the plain button rule, which
  // together with equal minimum width and height allows a square.
  s += QStringLiteral(
           "QToolButton,QPushButton[vexoKind=\"icon\"]{background-color:transparent; color:%1; "
           "border:none; min-width:%2px; min-height:%2px; padding:0px;}")
           .arg(qssColor(c.textSecondary))
           .arg(d.controlHeight);
  // Text fields: filled with surface, outlined, the accent when focused.
  s += QStringLiteral(
           "QLineEdit,QPlainTextEdit,QTextEdit,QComboBox,QSpinBox{background-color:%1; color:%2; "
           "border:1px solid %3; border-radius:6px; padding:%4px 10px; selection-background-color:%5; "
           "selection-color:%6;}"
           "QLineEdit:focus,QPlainTextEdit:focus,QTextEdit:focus,QComboBox:focus,QSpinBox:focus{"
           "border:1.5px solid %7;}"
           "QLineEdit[vexoError=\"true\"]{border:1px solid %8;}"
           "QLineEdit[vexoError=\"true\"]:focus{border:1.5px solid %8;}")
           .arg(qssColor(c.surface), qssColor(c.textPrimary), qssColor(c.lineStrong))
           .arg(d.paddingVertical)
           .arg(qssColor(a.accentSoft), qssColor(c.textPrimary), qssColor(a.accent), qssColor(c.signalColors.danger));
  // Switches (check boxes drawn as switches): the accent track when on.
  s += QStringLiteral(
           "QCheckBox::indicator{width:32px; height:18px; border-radius:9px; background-color:%1;}"
           "QCheckBox::indicator:checked{background-color:%2;}")
           .arg(qssColor(c.lineStrong), qssColor(a.accent));
  // Cards, app bars, snack bars, tooltips, dividers.
  s += QStringLiteral("QFrame[vexoKind=\"card\"]{background-color:%1; border:1px solid %2; border-radius:10px;}")
           .arg(qssColor(c.surface), qssColor(c.line));
  // A dialog's own surface over the shade (`styleAsDialogCard`); its
  // children keep theirs transparent.
  s += QStringLiteral(
           "QWidget[vexoKind=\"dialog\"]{background-color:%1; border:1px solid %2; border-radius:12px;}"
           "QWidget[vexoKind=\"dialog\"] QLabel{background:transparent;}")
           .arg(qssColor(c.surfaceRaised), qssColor(c.lineStrong));
  // The title font is set on the labels themselves, because the QWidget rule at the top matches
  // every label and would otherwise give it the body font.
  s += QStringLiteral(
           "QWidget[vexoKind=\"appBar\"]{background-color:%1; color:%2; border:none; "
           "border-bottom:1px solid %3; min-height:56px; max-height:56px;}"
           "QWidget[vexoKind=\"appBar\"] QLabel{%4}")
           .arg(qssColor(c.surface), qssColor(c.textPrimary), qssColor(c.line), qssFont(text.titleLarge));
  s += QStringLiteral(
           "QWidget[vexoKind=\"snackBar\"]{background-color:%1; color:%2; border-radius:8px;}"
           "QWidget[vexoKind=\"snackBar\"] QPushButton{background-color:transparent; color:%3;}"
           "QWidget[vexoKind=\"snackBar\"] QToolButton{color:%4;}")
           .arg(qssColor(c.surfaceHigh), qssColor(c.textPrimary), qssColor(a.accent), qssColor(c.textSecondary));
  s += QStringLiteral("QToolTip{background-color:%1; color:%2; border:1px solid %3; border-radius:6px; %4}")
           .arg(qssColor(c.surfaceHigh), qssColor(c.textPrimary), qssColor(c.line), qssFont(text.bodySmall));
  s +=
      QStringLiteral(
          "QFrame[frameShape=\"4\"],QFrame[frameShape=\"5\"]{color:%1; background-color:%1; max-height:1px; border:none;}")
          .arg(qssColor(c.line));
  return s;
}

namespace theme_detail {

// The theme put on a root view last: what a widget still being built,
// before it has a parent, is drawn in.
std::shared_ptr<const AppTheme>& lastInstalled() {
  // Handed out by reference so that installTheme can replace it. As a shared owner it keeps the
  // theme alive after the root it was installed on is destroyed.
  static std::shared_ptr<const AppTheme> theme;
  return theme;
}

}  // namespace theme_detail

// Can be called again on the same root: the holder found there is reused, so a root has one at
// most. The search covers direct children only, so a nested root with its own theme is not
// mistaken for this one.
void installTheme(QWidget* root, const AppTheme& theme) {
  if (root == nullptr) return;
  auto* holder = root->findChild<ThemeHolder*>(QString::fromLatin1(ThemeHolder::kName), Qt::FindDirectChildrenOnly);
  if (holder == nullptr) holder = new ThemeHolder(root);
  // Stored before the palette, font and sheet are applied, because those calls send change events
  // at once and a handler asking themeOf must already get the new theme.
  holder->theme = std::make_shared<const AppTheme>(theme);
  theme_detail::lastInstalled() = holder->theme;
  root->setPalette(theme.palette());
  root->setFont(theme.text.bodyMedium.font());
  root->setStyleSheet(theme.styleSheet());
  root->setAutoFillBackground(true);
}

void installApplicationPalette(const AppTheme& theme) {
  // Widget palettes need a QApplication; with a core or GUI-only application, or none, the cast
  // gives null and nothing happens.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setPalette(theme.palette());
}

// Give the content its layout first: margins and spacing are set on a layout that already exists,
// and without one only the look is applied.
void styleAsDialogCard(QWidget* content) {
  if (content == nullptr) return;
  content->setProperty("vexoKind", QStringLiteral("dialog"));
  // Without this attribute a QWidget subclass does not paint the background and border its style
  // sheet rule describes.
  content->setAttribute(Qt::WA_StyledBackground);
  if (QLayout* layout = content->layout()) {
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);
  }
}

void markDestructive(QPushButton* button) {
  // Qt evaluates property selectors when it polishes a widget, so set this before the button is
  // first shown; a later change needs the style to be applied again.
  if (button != nullptr) button->setProperty("vexoKind", QStringLiteral("destructive"));
}

// The nearest holder wins, starting with the widget itself, so a subtree can carry its own theme.
// A null widget skips the climb and gets the last installed theme. The reference points into
// shared state that the next installTheme may replace, so read what is needed and do not keep it.
const AppTheme& themeOf(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    auto* holder = w->findChild<ThemeHolder*>(QString::fromLatin1(ThemeHolder::kName), Qt::FindDirectChildrenOnly);
    if (holder != nullptr && holder->theme) return *holder->theme;
  }
  // Screens build many widgets before they are placed: they take the theme
  // on screen, not a fixed one that would not match it.
  if (const auto& installed = theme_detail::lastInstalled()) return *installed;
  // Built on first use and kept for the rest of the run, so the returned reference stays valid.
  static const AppTheme fallback = darkAppTheme();
  return fallback;
}

common::ControlColors controlColors(const AppColors& colors) {
  return {.accent = colors.accentPalette.accent,
          .accentTint = common::withOpacity(colors.accentPalette.accent, 0.14),
          .cardSurface = colors.surface,
          .raisedSurface = colors.surfaceRaised,
          .border = colors.line,
          .secondaryText = colors.textSecondary,
          .mutedText = colors.textTertiary,
          .danger = colors.status.danger};
}

}  // namespace vexo::app::shell
