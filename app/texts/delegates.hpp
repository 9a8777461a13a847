#pragma once
// The localisation delegates every app root hands the UI toolkit, and the
// locales it offers.
//
// A delegate answers three questions for one kind of localised resource:
// whether it serves a locale, the resource of a locale (a future, already
// settled where the delegate says so), and whether a new delegate of its
// kind must load again what the previous one loaded. The toolkit keeps one
// resource per kind, from the first delegate in the list that serves the
// locale; for a kind no delegate serves it shows its own English texts.
//
// The list: the catalogue delegate; the toolkit's three standard delegates
// over Qt's own translations (qtbase, qtdeclarative, qtmultimedia); then one
// language fallback over each of those three, which gives Turkmen, for which
// Qt has no texts, the toolkit's Turkish texts.

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include "app/bridge/future.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::texts {

// What the toolkit sees of any delegate: the kind it loads and the three
// questions with the resource's type erased.
class LocalizationsDelegateBase {
 public:
  virtual ~LocalizationsDelegateBase() = default;
  virtual std::type_index resourceType() const = 0;
  virtual bool isSupported(const QLocale& locale) const = 0;
  virtual bridge::Future<std::shared_ptr<const void>> loadResource(const QLocale& locale) const = 0;
  // True when previous is of another kind: what it loaded is not ours.
  virtual bool shouldReloadFrom(const LocalizationsDelegateBase& previous) const = 0;
};

template <class T>
class LocalizationsDelegate : public LocalizationsDelegateBase {
 public:
  using Resource = T;

  // Only asked for a locale that isSupported accepts.
  virtual bridge::Future<std::shared_ptr<const T>> load(const QLocale& locale) const = 0;
  virtual bool shouldReload(const LocalizationsDelegate<T>& previous) const = 0;

  std::type_index resourceType() const final { return typeid(T); }

  bridge::Future<std::shared_ptr<const void>> loadResource(const QLocale& locale) const final {
    bridge::Promise<std::shared_ptr<const void>> erased;
    load(locale).then([erased](const bridge::Future<std::shared_ptr<const T>>& done) mutable {
      if (done.failed()) {
        erased.set_error(done.error());
      } else {
        erased.set_value(std::shared_ptr<const void>(done.get()));
      }
    });
    return erased.future();
  }

  bool shouldReloadFrom(const LocalizationsDelegateBase& previous) const final {
    const auto* same = dynamic_cast<const LocalizationsDelegate<T>*>(&previous);
    return same == nullptr || shouldReload(*same);
  }
};

// Loads the text catalogue; serves exactly the 19 UI languages, at once,
// and never reloads.
class TextCatalogueDelegate final : public LocalizationsDelegate<AppLocalizations> {
 public:
  bool isSupported(const QLocale& locale) const override;
  // Settled before it returns; with UnsupportedLocale for another language.
  bridge::Future<std::shared_ptr<const AppLocalizations>> load(const QLocale& locale) const override;
  bool shouldReload(const LocalizationsDelegate<AppLocalizations>& previous) const override;
};

// The toolkit's built-in texts of one Qt translation catalogue in one
// language. Untranslated texts (English, or a catalogue that could not be
// read) come back as their English source.
class ToolkitTexts {
 public:
  ToolkitTexts(QString catalogue, QString language, std::shared_ptr<QTranslator> translator);

  const QString& catalogue() const { return catalogue_; }
  const QString& languageCode() const { return language_code_; }
  // Whether a translation file was loaded (false for English).
  bool translated() const { return translator_ != nullptr; }
  // For QCoreApplication::installTranslator; null when untranslated.
  const std::shared_ptr<QTranslator>& translator() const { return translator_; }
  QString text(const char* context, const char* source) const;

 private:
  QString catalogue_;
  QString language_code_;
  std::shared_ptr<QTranslator> translator_;
};

// The three kinds the toolkit's standard delegates load.
struct ToolkitWidgetsTexts : ToolkitTexts {
  using ToolkitTexts::ToolkitTexts;
};
struct ToolkitControlsTexts : ToolkitTexts {
  using ToolkitTexts::ToolkitTexts;
};
struct ToolkitMediaTexts : ToolkitTexts {
  using ToolkitTexts::ToolkitTexts;
};

// Where Qt's translation files are installed (qt6-translations-l10n).
QString defaultToolkitTranslationsFolder();

// One of the toolkit's standard delegates: the texts of the Qt catalogue
// `catalogue` ("qtbase" reads qtbase_<lang>[_<COUNTRY>].qm) from `folder`.
// It serves English (the source texts) and every language the folder holds
// a file of that catalogue for; the folder is read once, when it is made.
template <class T>
class ToolkitTextsDelegate final : public LocalizationsDelegate<T> {
 public:
  ToolkitTextsDelegate(QString catalogue, QString folder);

  const QString& catalogue() const { return catalogue_; }
  const QStringList& languages() const { return languages_; }

  bool isSupported(const QLocale& locale) const override;
  // Settled before it returns; never fails (a file that cannot be read
  // leaves the texts in English).
  bridge::Future<std::shared_ptr<const T>> load(const QLocale& locale) const override;
  bool shouldReload(const LocalizationsDelegate<T>& previous) const override;

 private:
  QString catalogue_;
  QString folder_;
  QStringList languages_;
};

using ToolkitWidgetsDelegate = ToolkitTextsDelegate<ToolkitWidgetsTexts>;
using ToolkitControlsDelegate = ToolkitTextsDelegate<ToolkitControlsTexts>;
using ToolkitMediaDelegate = ToolkitTextsDelegate<ToolkitMediaTexts>;

// The UI languages whose toolkit texts come from another language: Turkmen
// from Turkish. Pairs of (UI language, toolkit language).
const std::vector<std::pair<QString, QString>>& toolkitFallbackLanguages();

// A toolkit delegate for the languages of toolkitFallbackLanguages: serves
// only those, and loads the wrapped delegate's resource of the mapped
// language alone. Never reloads.
template <class T>
class LanguageFallbackDelegate final : public LocalizationsDelegate<T> {
 public:
  explicit LanguageFallbackDelegate(std::shared_ptr<const LocalizationsDelegate<T>> toolkit);

  bool isSupported(const QLocale& locale) const override;
  bridge::Future<std::shared_ptr<const T>> load(const QLocale& locale) const override;
  bool shouldReload(const LocalizationsDelegate<T>& previous) const override;

 private:
  std::shared_ptr<const LocalizationsDelegate<T>> toolkit_;
};

// The delegate list of every app root, in its fixed order: the catalogue
// delegate, the toolkit's three, the three fallbacks over those three.
std::vector<std::shared_ptr<const LocalizationsDelegateBase>> localizationsDelegates(
    const QString& toolkitTranslationsFolder = defaultToolkitTranslationsFolder());

// The 19 UI languages as locales of the language alone, in catalogue order.
// (QLocale fills in the likely country, which nothing here reads.)
QList<QLocale> supportedUiLocales();

}  // namespace vexo::app::texts
