/*
 * Turns raw counts, ages, country codes and dates into short display strings. The functions don't
 * call each other and keep no state beyond constant tables and one compiled pattern. Both byte
 * formatters end in oneDecimal, which follows the default locale, while plain byte counts and ages
 * go through QString::number and look the same in any locale.
 */
#include "app/common/figure_texts.hpp"

#include <array>

#include <QDate>
#include <QLocale>
#include <QRegularExpression>

namespace vexo::app::common {

namespace figure_texts_detail {

QString oneDecimal(double value) {
  QLocale locale;
  // Values of 1000 and more do get here, such as "1000.0 KB" or "1024.0 TiB", and would otherwise
  // get a group separator in many locales.
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(value, 'f', 1);
}

}  // namespace figure_texts_detail

QString trafficSizeText(std::uint64_t bytes) {
  if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");
  static constexpr std::array<const char*, 5> units{"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024.0;
  // The test sees the unrounded value: 1023999 / 1024 is 999.999, so it stays in KB although it
  // prints as 1000.0. The second condition keeps `unit` inside the table for the largest counts.
  while (value >= 1000.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return figure_texts_detail::oneDecimal(value) + u' ' + QLatin1String(units[unit]);
}

QString iecByteText(std::uint64_t bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  static constexpr std::array<const char*, 4> units{"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return figure_texts_detail::oneDecimal(value) + u' ' + QLatin1String(units[unit]);
}

QString shortAgeText(std::int64_t seconds) {
  if (seconds < 60) return QString::number(seconds < 0 ? 0 : seconds) + u's';
  if (seconds < 3600) return QString::number(seconds / 60) + u'm';
  if (seconds >= 86400) return QString::number(seconds / 86400) + u'd';
  return QString::number(seconds / 3600) + u'h';
}

QString countryLabel(const std::optional<QString>& country) {
  if (!country || country->size() != 2) return QStringLiteral("—");
  const QString& code = *country;
  const auto capital = [](QChar c) { return c >= u'A' && c <= u'Z'; };
  if (!capital(code[0]) || !capital(code[1])) return code;
  // Regional indicator symbols: U+1F1E6 stands for "A".
  const std::array<char32_t, 2> flag{char32_t(code[0].unicode()) + 127397, char32_t(code[1].unicode()) + 127397};
  // The offset 127397 takes "A" (65) to 127462, which is U+1F1E6. These symbols lie above the
  // 16-bit range, so fromUcs4 has to make a surrogate pair of each.
  return QString::fromUcs4(flag.data(), 2) + u' ' + code;
}

QString upperForLanguage(const QString& text, const QString& languageCode) {
  if (languageCode == u"tr" || languageCode == u"az") {
    QString dotted = text;
    // Done before the upper-casing, because QLocale::toUpper follows Turkish rules only where Qt
    // is built with ICU.
    dotted.replace(u'i', QChar(0x0130));
    return QLocale(QLocale::Turkish).toUpper(dotted);
  }
  return text.toUpper();
}

QString yearMonthDayText(const QDate& date, const QLocale& locale) {
  // Qt has no date skeletons: the long format holds the locale's order,
  // separators and literal words; the weekday goes with the separator
  // that joins it to the rest, and full month names become abbreviated.
  QString format = locale.dateFormat(QLocale::LongFormat);
  // The first alternative serves a leading weekday: "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy".
  // The second serves a trailing one, where the separator stands before it.
  static const QRegularExpression weekday(QStringLiteral("dddd[,،、\\s]*|[,،、\\s]*dddd"));
  format.remove(weekday);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(date, format.trimmed());
}

}  // namespace vexo::app::common
