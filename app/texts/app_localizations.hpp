#pragma once
// The UI text catalogue: one object per UI language that answers every
// message. The messages themselves are free functions of a catalogue,
// declared per group in the generated "app/texts/<group>_texts.hpp"; the
// language classes are in the generated "app/texts/languages.hpp".

#include <cstddef>
#include <memory>
#include <stdexcept>

#include <QLocale>
#include <QString>
#include <QStringList>

namespace vexo::app::texts {

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = default;
  AppLocalizations& operator=(const AppLocalizations&) = default;

  // The bare language code ("pt", never "pt_BR").
  QString localeName() const { return locale_name_; }
  // The position in supportedUiLanguages().
  std::size_t languageIndex() const { return index_; }

 protected:
  explicit AppLocalizations(std::size_t index);

 private:
  QString locale_name_;
  std::size_t index_;
};

// A locale whose language is not one of the 19: a programming error, since
// the UI only offers the supported ones.
class UnsupportedLocale : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The catalogue of the locale's language code; script and country do not
// count. Throws UnsupportedLocale for any other language.
std::unique_ptr<AppLocalizations> catalogueForLocale(const QLocale& locale);

// The 19 UI language codes in catalogue order.
QStringList supportedUiLanguages();

// The language code of a locale as the lookup compares it.
QString languageCode(const QLocale& locale);

}  // namespace vexo::app::texts
