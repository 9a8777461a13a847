/*
 * Decides the UI language from constant tables and applies what follows from it to dates, fonts
 * and layout direction. Tags are kept as text, and the choice of language, font and direction
 * compares canonical codes, so "iw" and "he" count as one language. resolveUiLocale weighs the
 * user's choice against the system's list, and its result can be handed to the functions that
 * apply it. The last date tag is the one piece of state kept here; the default locale and layout
 * direction are set process-wide through Qt.
 */
#include "app/shell/ui_language.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <QGuiApplication>
#include <QRegularExpression>

namespace vexo::app::shell {

namespace ui_language_detail {

using Pair = std::pair<std::string_view, std::string_view>;

// The IANA Language Subtag Registry's deprecated language subtags with a
// preferred value; systems still report some of them ("iw" for Hebrew).
constexpr std::array<Pair, 78> kDeprecatedLanguages{{
    {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"}, {"adp", "dz"},
    {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"},
    {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"},
    {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"},
    {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
    {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
    {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"},
    {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"},
    {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
    {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
    {"yuu", "yug"},
}};

// A std::array with too few initialisers compiles and fills the rest with empty pairs, so an empty
// last entry would reveal a missing one. Too many entries fail to compile by themselves.
static_assert(!kDeprecatedLanguages.back().first.empty(), "all 78 entries are listed");

constexpr std::array<Pair, 6> kDeprecatedRegions{{
    {"BU", "MM"},
    {"DD", "DE"},
    {"FX", "FR"},
    {"TP", "TL"},
    {"YD", "YE"},
    {"ZR", "CD"},
}};

// The `reviewed` flags repeat kReviewed, which is what isDraftLanguage reads. A language that
// becomes reviewed has to change in both places.
constexpr std::array<UiLanguage, 19> kLanguages{{
    {"ar", "العربية", false},
    {"az", "Azərbaycanca", false},
    {"be", "Беларуская", false},
    {"de", "Deutsch", true},
    {"en", "English", true},
    {"es", "Español", false},
    {"fa", "فارسی", false},
    {"fr", "Français", true},
    {"it", "Italiano", false},
    {"ja", "日本語", false},
    {"kk", "Қазақша", false},
    {"ko", "한국어", false},
    {"pt", "Português (Brasil)", false},
    {"ru", "Русский", true},
    {"tk", "Türkmençe", false},
    {"tr", "Türkçe", false},
    {"uk", "Українська", false},
    {"uz", "Oʻzbekcha", false},
    {"zh", "简体中文", false},
}};

// The order is the one reviewedUiLanguages returns.
constexpr std::array<std::string_view, 4> kReviewed{"en", "ru", "de", "fr"};

struct CjkFont {
  std::string_view code;
  std::string_view family;
};
constexpr std::array<CjkFont, 3> kCjkFonts{{{"zh", "NotoSansSC"}, {"ja", "NotoSansJP"}, {"ko", "NotoSansKR"}}};

// The match is exact and case-sensitive, so "BU" becomes "MM" while "bu" stays. The replacement is
// not looked up again, and a code not in the table comes back unchanged.
template <std::size_t N>
QString replaceFrom(const std::array<Pair, N>& table, const QString& code) {
  const QByteArray key = code.toLatin1();
  const std::string_view view(key.constData(), static_cast<std::size_t>(key.size()));
  for (const auto& [from, to] : table)
    if (from == view) return QString::fromLatin1(to.data(), static_cast<qsizetype>(to.size()));
  return code;
}

// Latin-1 is enough for the ASCII codes and font names passed here; the native names are UTF-8 and
// need fromUtf8.
QString fromView(std::string_view v) { return QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size())); }

// Written by applyDateLocale alone, and empty until its first call with a locale.
std::optional<QString> dateDefault;

}  // namespace ui_language_detail

namespace uld = ui_language_detail;

QString canonicalLanguageCode(const QString& language) { return uld::replaceFrom(uld::kDeprecatedLanguages, language); }
QString canonicalRegionCode(const QString& region) { return uld::replaceFrom(uld::kDeprecatedRegions, region); }

QString UiLocale::tag() const { return region.isEmpty() ? language : language + u'-' + region; }
QString UiLocale::canonicalLanguage() const { return canonicalLanguageCode(language); }
QString UiLocale::canonicalRegion() const { return canonicalRegionCode(region); }

// Canonical codes go into the QLocale, so "iw-DD" is looked up as "he_DE", whereas tag() keeps the
// text as given.
QLocale UiLocale::toQLocale() const {
  return QLocale(region.isEmpty() ? canonicalLanguage() : canonicalLanguage() + u'_' + canonicalRegion());
}

std::optional<UiLocale> UiLocale::parse(const QString& tag) {
  if (tag.isEmpty()) return std::nullopt;
  const QStringList parts = tag.split(QRegularExpression(QStringLiteral("[-_]")));
  // "-DE" names no language: it is no locale either.
  if (parts.value(0).isEmpty()) return std::nullopt;
  // "pt_BR" gives "pt" and "BR". Case is kept as found, and the codes are not checked against any
  // table.
  return UiLocale{parts.value(0), parts.size() >= 2 ? parts.value(1) : QString()};
}

std::span<const UiLanguage> uiLanguages() { return uld::kLanguages; }

QList<UiLocale> reviewedUiLanguages() {
  QList<UiLocale> out;
  for (auto code : uld::kReviewed) out.push_back(UiLocale{uld::fromView(code), {}});
  return out;
}

// True for every code outside the four reviewed ones, including codes the UI does not have at all.
// Callers that need a supported draft must ask isUiLanguage as well.
bool isDraftLanguage(const QString& code) {
  for (auto reviewed : uld::kReviewed)
    if (code == uld::fromView(reviewed)) return false;
  return true;
}

bool isUiLanguage(const QString& code) {
  for (const UiLanguage& language : uld::kLanguages)
    if (code == QLatin1String(language.code)) return true;
  return false;
}

UiLocale resolveUiLocale(const std::optional<UiLocale>& chosen, const QList<UiLocale>& preferred) {
  // A hand-edited "ui_prefs.json" may name a language the UI has no texts
  // for: the system's language then decides instead of a start that fails.
  if (chosen && isUiLanguage(chosen->canonicalLanguage())) return *chosen;
  // A draft language is used when the user picks it, but is not taken from the system's list: with
  // "es-ES", "de-AT" preferred and nothing chosen, the result is "de". The region is dropped here,
  // while a chosen locale keeps its own.
  for (const UiLocale& locale : preferred) {
    const QString code = locale.canonicalLanguage();
    if (!isDraftLanguage(code)) return UiLocale{code, {}};
  }
  return UiLocale{QStringLiteral("en"), {}};
}

std::optional<UiLocale> draftSystemLanguage(const QList<UiLocale>& preferred) {
  if (preferred.isEmpty()) return std::nullopt;
  // Only the front entry is examined: "es" before "de" gives "es", "de" before "es" gives none.
  const QString code = preferred.front().canonicalLanguage();
  if (!isDraftLanguage(code)) return std::nullopt;
  if (isUiLanguage(code)) return UiLocale{code, {}};
  return std::nullopt;
}

QString languageNativeName(const UiLocale& locale) {
  const QString code = locale.canonicalLanguage();
  for (const UiLanguage& language : uld::kLanguages)
    if (code == QLatin1String(language.code)) return QString::fromUtf8(language.nativeName);
  return code;
}

// The whole tag is replaced, region included: "tk-TM" becomes "tr", while "pt-BR" passes through
// unchanged.
QString mapLanguageFallback(const QString& tag) {
  const QString language = tag.section(QRegularExpression(QStringLiteral("[-_]")), 0, 0);
  return language == u"tk" ? QStringLiteral("tr") : tag;
}

void applyDateLocale(const std::optional<UiLocale>& locale) {
  if (!locale) {
    uld::dateDefault.reset();
    // QLocale::system() is not affected by setDefault, so the system's formats can be restored
    // after any earlier choice.
    QLocale::setDefault(QLocale::system());
    return;
  }
  const QString tag = mapLanguageFallback(locale->tag());
  uld::dateDefault = tag;
  const auto mapped = UiLocale::parse(tag);
  // The new default reaches QLocale objects default-constructed from now on; those that already
  // exist keep their locale.
  QLocale::setDefault(mapped ? mapped->toQLocale() : QLocale::system());
}

std::optional<QString> dateLocaleDefault() { return uld::dateDefault; }

// The region plays no part: "zh-TW" and "zh" both give "NotoSansSC".
std::optional<QString> languageFontFamily(const std::optional<UiLocale>& locale) {
  if (!locale) return std::nullopt;
  const QString code = locale->canonicalLanguage();
  for (const auto& font : uld::kCjkFonts)
    if (code == uld::fromView(font.code)) return uld::fromView(font.family);
  return std::nullopt;
}

QStringList languageFontFallback(const UiLocale& locale) {
  const auto family = languageFontFamily(locale);
  if (!family) return {};
  // The suffix belongs to the fallback name only; preloadLanguageFont requests the family without
  // it.
  return {*family + QStringLiteral("_regular")};
}

void preloadLanguageFont(const std::optional<UiLocale>& locale, const FontRequest& request) {
  const auto family = languageFontFamily(locale);
  // Calling an empty std::function throws, so a missing font service is checked for and simply
  // means no request.
  if (family && request) request(*family);
}

// A language Qt does not know becomes the C locale, which reads left to right.
Qt::LayoutDirection uiLayoutDirection(const UiLocale& locale) {
  // The language alone decides: a region never turns a script around.
  return QLocale(locale.canonicalLanguage()).textDirection();
}

void applyUiLayoutDirection(const UiLocale& locale) {
  const Qt::LayoutDirection direction = uiLayoutDirection(locale);
  if (QGuiApplication::layoutDirection() != direction) QGuiApplication::setLayoutDirection(direction);
}

// Keeps the system's order, on which both resolveUiLocale and draftSystemLanguage depend, and
// skips tags without a language part.
QList<UiLocale> systemPreferredLocales() {
  QList<UiLocale> out;
  for (const QString& tag : QLocale::system().uiLanguages())
    if (auto locale = UiLocale::parse(tag)) out.push_back(*locale);
  return out;
}

}  // namespace vexo::app::shell
