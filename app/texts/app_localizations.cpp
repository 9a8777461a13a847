/*
 * Finds a catalogue by comparing a locale's bare language code with kUiLanguages; the matching
 * position decides which language object is made.
 */
#include "app/texts/app_localizations.hpp"

#include <string>

#include "app/texts/language_table.hpp"
#include "app/texts/languages.hpp"

namespace vexo::app::texts {

// index must be a position in kUiLanguages, since it subscripts the table directly.
AppLocalizations::AppLocalizations(std::size_t index)
    : locale_name_(QString::fromLatin1(kUiLanguages[index].data(), static_cast<qsizetype>(kUiLanguages[index].size()))),
      index_(index) {}

QString languageCode(const QLocale& locale) { return QLocale::languageToCode(locale.language()); }

std::unique_ptr<AppLocalizations> catalogueForLocale(const QLocale& locale) {
  // Kept in a named variable because the string_view in the loop borrows its bytes.
  const QByteArray code = languageCode(locale).toLatin1();
  for (std::size_t i = 0; i < kUiLanguages.size(); ++i) {
    if (std::string_view(code.constData(), static_cast<std::size_t>(code.size())) == kUiLanguages[i])
      return detail::make_language(i);
  }
  // Lists the codes for the message; the separator is skipped while the string is still empty,
  // giving "ar, az, be".
  std::string supported;
  for (auto code_of : kUiLanguages) supported += (supported.empty() ? "" : ", ") + std::string(code_of);
  throw UnsupportedLocale("AppLocalizations.delegate failed to load unsupported locale \"" +
                          locale.name().toStdString() + "\". The catalogue knows the languages " + supported + ".");
}

QStringList supportedUiLanguages() {
  QStringList out;
  for (auto code : kUiLanguages) out << QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
  return out;
}

}  // namespace vexo::app::texts
