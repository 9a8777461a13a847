#pragma once
// Which language the UI speaks: the user's choice, else the system's
// preferred languages resolved against the reviewed translations. Also what
// a language asks of the date formats and the fonts.

#include <functional>
#include <optional>
#include <span>

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace vexo::app::shell {

// A language tag as the UI compares it: a language with an optional region.
// Qt's QLocale cannot hold a language it does not know ("xx" becomes C), and
// the system may name any language, so the tag is kept as text.
struct UiLocale {
  QString language;  // as given ("iw" stays "iw"); compare canonicalLanguage()
  QString region;    // empty when none

  // "pt-BR", or "pt" without a region.
  QString tag() const;
  // The language subtag with deprecated codes replaced ("iw" -> "he").
  QString canonicalLanguage() const;
  // The region subtag with deprecated codes replaced ("DD" -> "DE").
  QString canonicalRegion() const;
  QLocale toQLocale() const;

  // Split at "-" or "_": one part is a language, two or more give language
  // and region (the first two parts). Empty text, or an empty language
  // part, gives none.
  static std::optional<UiLocale> parse(const QString& tag);

  friend bool operator==(const UiLocale& a, const UiLocale& b) {
    return a.canonicalLanguage() == b.canonicalLanguage() && a.canonicalRegion() == b.canonicalRegion();
  }
};

// The preferred value of a deprecated language or region subtag, else the
// subtag itself.
QString canonicalLanguageCode(const QString& language);
QString canonicalRegionCode(const QString& region);

struct UiLanguage {
  const char* code;
  const char* nativeName;  // UTF-8
  bool reviewed;
};

// The 19 UI languages in catalogue order.
std::span<const UiLanguage> uiLanguages();

// "en", "ru", "de", "fr" as language-only locales, in that order.
QList<UiLocale> reviewedUiLanguages();
bool isDraftLanguage(const QString& code);

// Whether the code is one of the 19.
bool isUiLanguage(const QString& code);

// The chosen locale when there is one of the 19; else the first preferred locale whose
// canonical language is reviewed decides; else English.
UiLocale resolveUiLocale(const std::optional<UiLocale>& chosen, const QList<UiLocale>& preferred);

// The supported draft language of the system's first preferred locale, or
// none (only the first one counts).
std::optional<UiLocale> draftSystemLanguage(const QList<UiLocale>& preferred);

// The native name of the locale's canonical language, else that code.
QString languageNativeName(const UiLocale& locale);

// Turkmen has no date formats of its own: its dates use Turkish ones.
QString mapLanguageFallback(const QString& tag);

// The process-wide default locale of date and number formatting: none
// follows the system; else mapLanguageFallback of the locale's tag.
void applyDateLocale(const std::optional<UiLocale>& locale);
// What the last applyDateLocale set (none while the system is followed).
std::optional<QString> dateLocaleDefault();

// The CJK family a language needs before its text is drawn ("NotoSansJP"),
// or none.
std::optional<QString> languageFontFamily(const std::optional<UiLocale>& locale);
// The fallback families of every text style: ["NotoSansJP_regular"] for
// Japanese, likewise Chinese and Korean, else empty.
QStringList languageFontFallback(const UiLocale& locale);

// Asks the font service for the regular style of the language's family; the
// request is not awaited. The service is whatever the shell installs.
using FontRequest = std::function<void(const QString& family)>;
void preloadLanguageFont(const std::optional<UiLocale>& locale, const FontRequest& request);

// Arabic and Persian read right to left, so the whole UI mirrors for them;
// every other UI language reads left to right.
Qt::LayoutDirection uiLayoutDirection(const UiLocale& locale);
// Puts the locale's direction on the application: every widget without a
// direction of its own follows it, built before or after.
void applyUiLayoutDirection(const UiLocale& locale);

// The system's preferred locales, most preferred first.
QList<UiLocale> systemPreferredLocales();

}  // namespace vexo::app::shell
