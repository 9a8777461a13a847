#pragma once
// The app's look: three modes (light "paper", dark "ink", warm), eight
// accents and three densities, built by one pure function into a value that
// carries the app's own colours (`AppColors`), the density metrics
// (`AppMetrics`), the colour roles, the text styles, and what Qt needs to
// show them: a QPalette and a style sheet for the component looks.
//
// Themes are values: a new one is built on every change of the appearance
// or the language, never cached. `installTheme` puts one on a root view;
// `themeOf` finds the theme of the nearest root above a widget.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/common/control_colors.hpp"
#include "app/common/enums.hpp"

class QWidget;

class QPushButton;

namespace vexo::app::shell {

using common::AppAccent;
using common::AppDensity;
using common::AppThemeMode;

enum class Brightness { light, dark };

struct SurfacePalette {
  QColor background, surface, surfaceRaised, surfaceHigh, overlaySubtle, overlay, textPrimary, textSecondary,
      textTertiary, textFaint, line, lineStrong;
  bool operator==(const SurfacePalette&) const = default;
};

struct AccentPalette {
  QColor accent, accent2, accentSoft, accentMid, onAccent, accentEmphasis;
  bool operator==(const AccentPalette&) const = default;
};

struct StatusColors {
  QColor danger, dangerSoft, dangerMid, warning, warningSoft, warningMid, success, successSoft, successMid;
  bool operator==(const StatusColors&) const = default;
};

// `signals` is a Qt keyword, hence the longer field name in AppColors.
struct SignalColors {
  QColor danger, dangerSoft, warning, warningSoft, info, infoSoft;
  bool operator==(const SignalColors&) const = default;
};

struct AppColors {
  AccentPalette accentPalette;
  QColor background, surface, surfaceRaised, surfaceHigh, overlaySubtle, overlay, textPrimary, textSecondary,
      textTertiary, textFaint, line, lineStrong;
  StatusColors status;
  SignalColors signalColors;

  // Colour by colour, each ARGB component linearly, nested sets included.
  // Blending with no AppColors (null) gives this value unchanged.
  AppColors lerp(const AppColors* other, double t) const;
  bool operator==(const AppColors&) const = default;
};

struct DensityMetrics {
  int controlHeight = 32;
  int paddingHorizontal = 14;
  int paddingVertical = 10;
  int gap = 10;
  int visualDensityHorizontal = 0;
  int visualDensityVertical = 0;
  bool operator==(const DensityMetrics&) const = default;
};

struct AppMetrics {
  DensityMetrics density;
  // Metrics switch at the midpoint, never in between: below 0.5 this value,
  // from 0.5 (or a t that is not a number) the other. No other: this value.
  AppMetrics lerp(const AppMetrics* other, double t) const;
  bool operator==(const AppMetrics&) const = default;
};

// One text style of the family "Inter Tight" with the language's fallbacks.
struct TextStyle {
  double size = 14;
  int weight = 400;
  double height = 1.45;  // line height as a multiple of the size
  double letterSpacing = 0;
  QColor color;
  QStringList fontFallbacks;

  static constexpr const char* kFamily = "Inter Tight";
  QStringList families() const;  // "Inter Tight" first, then the fallbacks
  QFont font() const;
  double lineHeight() const { return size * height; }
  bool operator==(const TextStyle&) const = default;
};

struct AppTextTheme {
  TextStyle displayLarge, displayMedium, displaySmall, headlineLarge, headlineMedium, headlineSmall, titleLarge,
      titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge, labelMedium, labelSmall;
};

// The colour roles the app sets; Qt derives what is not listed.
struct ColorScheme {
  Brightness brightness = Brightness::dark;
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer, secondary, onSecondary, secondaryContainer,
      onSecondaryContainer, tertiary, onTertiary, error, onError, errorContainer, onErrorContainer, surface, onSurface,
      surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest,
      onSurfaceVariant, outline, outlineVariant, shadow, scrim, inverseSurface, onInverseSurface, inversePrimary;
};

struct AppTheme {
  Brightness brightness = Brightness::dark;
  bool warm = false;
  AppColors colors;
  AppMetrics metrics;
  ColorScheme scheme;
  AppTextTheme text;

  // Qt's roles from the colour scheme and surfaces.
  QPalette palette() const;
  // The component looks (buttons, fields, cards, bars, switches, snack bars,
  // tooltips) as a style sheet for a root view. Widgets pick a kind with the
  // dynamic property "vexoKind": "filled", "outlined", "text", "icon",
  // "card", "appBar", "snackBar".
  QString styleSheet() const;
};

const SurfacePalette& surfacePalette(Brightness brightness, bool warm);
AccentPalette accentPalette(AppAccent accent, Brightness brightness);
StatusColors statusColors(const AccentPalette& accent);
const SignalColors& signalColors();
DensityMetrics densityMetrics(AppDensity density);

TextStyle appTextStyle(int weight, double height, double size, double letterSpacing = 0, QColor color = {},
                       QStringList fontFallbacks = {});
AppTextTheme appTextTheme(const QStringList& fontFallbacks, const QColor& textColor);

AppTheme appTheme(AppAccent accent, Brightness brightness, AppDensity density, const QStringList& fontFallbacks,
                  bool warm = false);
AppTheme lightAppTheme(AppAccent accent, AppDensity density, const QStringList& fontFallbacks);
AppTheme darkAppTheme(AppAccent accent = AppAccent::mint, AppDensity density = AppDensity::standard,
                      const QStringList& fontFallbacks = {});
AppTheme warmAppTheme(AppAccent accent = AppAccent::mint, AppDensity density = AppDensity::standard,
                      const QStringList& fontFallbacks = {});

// The pair the root application builds on every change: the light theme,
// and the dark one (warm in mode warm).
struct ThemePair {
  AppTheme light;
  AppTheme dark;
};
ThemePair buildThemePair(AppThemeMode mode, AppAccent accent, AppDensity density, const QStringList& fontFallbacks);
// The theme shown: light, dark and warm as chosen; system follows the
// platform's colour scheme.
const AppTheme& shownTheme(const ThemePair& pair, AppThemeMode mode, bool systemIsDark);
// The shown theme of one set of appearance choices.
AppTheme buildTheme(AppThemeMode mode, AppAccent accent, AppDensity density, const QStringList& fontFallbacks,
                    bool systemIsDark);
// Whether the platform's own palette is a dark one (Qt 6.4 has no colour
// scheme hint; its default window colour tells).
bool systemPrefersDark();

// The blend of two themes at t (Qt's stand-in for an animated theme change):
// colours blended, metrics switched at the midpoint, the rest from `to` from
// the midpoint on.
AppTheme lerpTheme(const AppTheme& from, const AppTheme& to, double t);

// Puts the theme on a root view (palette, style sheet, body font) and keeps
// it there for `themeOf`.
void installTheme(QWidget* root, const AppTheme& theme);

// The theme's palette on the application as well: a widget the style sheet
// polished before it was placed keeps the palette it had then, and that
// must already be the theme's. Nothing without a QApplication.
void installApplicationPalette(const AppTheme& theme);
// A dialog's content drawn as a card of its own over the router's shade
// (the theme's "dialog" look: raised surface, border, 12 px corners), with
// the padding of a dialog.
void styleAsDialogCard(QWidget* content);
// The confirming button of a question that deletes something, in the
// theme's danger fill instead of the accent.
void markDestructive(QPushButton* button);
// The theme of the nearest view above (or at) `widget` that has one; for a
// widget not placed yet, the theme last put on a root view (the default
// dark theme before any was).
const AppTheme& themeOf(const QWidget* widget);

// The colours the shared form and display controls take, from the theme's.
common::ControlColors controlColors(const AppColors& colors);
inline common::ControlColors controlColorsOf(const QWidget* widget) { return controlColors(themeOf(widget).colors); }

}  // namespace vexo::app::shell
