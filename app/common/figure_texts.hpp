#pragma once
// The short figure texts the tunnel pane and its neighbours share: byte
// counts of live traffic and of allowances, ages, country codes, and the
// capitals of captions.

#include <cstdint>
#include <optional>

#include <QString>

class QDate;
class QLocale;

namespace vexo::app::common {

// Live traffic: below 1000 the count and " B"; otherwise divided by 1024
// while it is at least 1000 (at most five times), one decimal in the
// default locale, then KB, MB, GB, TB or PB. 1000 bytes give "1.0 KB".
QString trafficSizeText(std::uint64_t bytes);

// Allowances: below 1024 the count and " B"; otherwise divided by 1024
// while it stays at least 1024 (at most four times), one decimal, then KiB,
// MiB, GiB or TiB. 1024^5 bytes give "1024.0 TiB".
QString iecByteText(std::uint64_t bytes);

// Whole seconds (negative as 0) below a minute, minutes below an hour,
// hours below a day, then days: 59s, 1m, 59m, 23h, 1d.
QString shortAgeText(std::int64_t seconds);

// "—" without a code or for one whose length is not 2; two capitals A-Z get
// their flag, a blank and the code ("🇩🇪 DE"); any other pair stays as it is.
QString countryLabel(const std::optional<QString>& country);

// Upper case for a catalogue language code; Turkish and Azerbaijani first
// turn every "i" into a dotted capital "İ".
QString upperForLanguage(const QString& text, const QString& languageCode);

// A date as year, abbreviated month and day in the locale's own order and
// words ("Dec 19, 2026", "19. Dez. 2026", "19 дек. 2026 г.", "2026年12月19日"):
// the locale's long date without its weekday, the month name abbreviated.
QString yearMonthDayText(const QDate& date, const QLocale& locale);

}  // namespace vexo::app::common
