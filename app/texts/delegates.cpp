/*
 * Answers, for one resource type at a time, whether a locale is served and what its texts are. The
 * app's own catalogue comes from catalogueForLocale, while the toolkit's texts come from Qt .qm
 * files: their names are scanned once at construction to learn the languages, and a file is opened
 * only on load. A fallback delegate holds no texts itself; it swaps the locale and passes the call
 * to the toolkit delegate it shares with the list. Loading is done inside the call, so the futures
 * made here come back settled.
 */
#include "app/texts/delegates.hpp"

#include <exception>

#include <QDir>
#include <QLibraryInfo>

namespace vexo::app::texts {

namespace delegates_detail {

// The value is set before the future is handed out, so the caller never has to wait for it.
template <class T>
bridge::Future<std::shared_ptr<const T>> settled(std::shared_ptr<const T> value) {
  bridge::Promise<std::shared_ptr<const T>> promise;
  promise.set_value(std::move(value));
  return promise.future();
}

// The language of a file name "<catalogue>_<lang>[_<COUNTRY>].qm", or empty.
QString language_of_file(const QString& file, const QString& catalogue) {
  const QString prefix = catalogue + u'_';
  if (!file.startsWith(prefix) || !file.endsWith(u".qm")) return {};
  // The 3 is the length of ".qm". For "qtbase_pt_BR.qm" the prefix takes 7 of 15 characters, which
  // leaves 5, "pt_BR"; the section before the first underscore is then "pt".
  const QString tail = file.mid(prefix.size(), file.size() - prefix.size() - 3);
  const QString language = tail.section(u'_', 0, 0);
  return language.isEmpty() ? QString() : language.toLower();
}

// Returns a pointer into the static table, or null when the language has no fallback. The loop
// binds its pairs by reference; with a copy, the returned address would dangle.
const QString* fallback_for(const QString& language) {
  for (const auto& [from, to] : toolkitFallbackLanguages()) {
    if (from == language) return &to;
  }
  return nullptr;
}

}  // namespace delegates_detail

// ---- the catalogue ----

bool TextCatalogueDelegate::isSupported(const QLocale& locale) const {
  return supportedUiLanguages().contains(languageCode(locale));
}

bridge::Future<std::shared_ptr<const AppLocalizations>> TextCatalogueDelegate::load(const QLocale& locale) const {
  bridge::Promise<std::shared_ptr<const AppLocalizations>> promise;
  try {
    // Whatever is thrown while the catalogue is made ends up in the future, so a caller meets a
    // failure there and not as an exception from load.
    promise.set_value(std::shared_ptr<const AppLocalizations>(catalogueForLocale(locale)));
  } catch (...) {
    promise.set_error(std::current_exception());
  }
  return promise.future();
}

bool TextCatalogueDelegate::shouldReload(const LocalizationsDelegate<AppLocalizations>&) const { return false; }

// ---- the toolkit's own texts ----

ToolkitTexts::ToolkitTexts(QString catalogue, QString language, std::shared_ptr<QTranslator> translator)
    : catalogue_(std::move(catalogue)), language_code_(std::move(language)), translator_(std::move(translator)) {}

// An empty result from the translator counts as "no translation", so a single missing text falls
// back to its source even when a file is loaded.
QString ToolkitTexts::text(const char* context, const char* source) const {
  if (translator_) {
    QString translated = translator_->translate(context, source);
    if (!translated.isEmpty()) return translated;
  }
  return QString::fromUtf8(source);
}

QString defaultToolkitTranslationsFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

template <class T>
ToolkitTextsDelegate<T>::ToolkitTextsDelegate(QString catalogue, QString folder)
    : catalogue_(std::move(catalogue)), folder_(std::move(folder)) {
  // English goes in first and needs no file, so the list is never empty, even when the folder is
  // missing or holds no match.
  languages_.append(QStringLiteral("en"));
  const QStringList files = QDir(folder_).entryList({catalogue_ + QStringLiteral("_*.qm")}, QDir::Files);
  for (const QString& file : files) {
    const QString language = delegates_detail::language_of_file(file, catalogue_);
    // Files that differ only by country, such as pt_BR and pt_PT, add their language once.
    if (!language.isEmpty() && !languages_.contains(language)) languages_.append(language);
  }
}

template <class T>
bool ToolkitTextsDelegate<T>::isSupported(const QLocale& locale) const {
  return languages_.contains(languageCode(locale));
}

template <class T>
bridge::Future<std::shared_ptr<const T>> ToolkitTextsDelegate<T>::load(const QLocale& locale) const {
  const QString language = languageCode(locale);
  std::shared_ptr<QTranslator> translator;
  // The source texts are already English, so no file is looked for and the translator stays null.
  if (language != u"en") {
    auto candidate = std::make_shared<QTranslator>();
    // Tries the locale's UI languages in turn: "pt" finds qtbase_pt_BR.qm,
    // "zh" qtbase_zh_CN.qm.
    if (candidate->load(locale, catalogue_, QStringLiteral("_"), folder_)) translator = std::move(candidate);
  }
  return delegates_detail::settled<T>(std::make_shared<const T>(catalogue_, language, std::move(translator)));
}

// Keeps what an earlier delegate of the same T loaded, without comparing catalogue or folder.
template <class T>
bool ToolkitTextsDelegate<T>::shouldReload(const LocalizationsDelegate<T>&) const {
  return false;
}

// The member bodies are in this source file, so a further text type needs its own line here or its
// users will not link.
template class ToolkitTextsDelegate<ToolkitWidgetsTexts>;
template class ToolkitTextsDelegate<ToolkitControlsTexts>;
template class ToolkitTextsDelegate<ToolkitMediaTexts>;

// ---- the language fallbacks ----

const std::vector<std::pair<QString, QString>>& toolkitFallbackLanguages() {
  // Built on the first call and kept until the program ends, which keeps the pointers from
  // fallback_for valid.
  static const std::vector<std::pair<QString, QString>> languages{{QStringLiteral("tk"), QStringLiteral("tr")}};
  return languages;
}

template <class T>
LanguageFallbackDelegate<T>::LanguageFallbackDelegate(std::shared_ptr<const LocalizationsDelegate<T>> toolkit)
    : toolkit_(std::move(toolkit)) {}

// Looks at the table alone and does not ask the wrapped delegate. With no Turkish file in the
// folder, Turkmen is still accepted and load gives the English source texts.
template <class T>
bool LanguageFallbackDelegate<T>::isSupported(const QLocale& locale) const {
  return delegates_detail::fallback_for(languageCode(locale)) != nullptr;
}

template <class T>
bridge::Future<std::shared_ptr<const T>> LanguageFallbackDelegate<T>::load(const QLocale& locale) const {
  const QString* mapped = delegates_detail::fallback_for(languageCode(locale));
  // The toolkit asks only for what isSupported accepts; anything else
  // loads as it is.
  return toolkit_->load(mapped ? QLocale(*mapped) : locale);
}

template <class T>
bool LanguageFallbackDelegate<T>::shouldReload(const LocalizationsDelegate<T>&) const {
  return false;
}

template class LanguageFallbackDelegate<ToolkitWidgetsTexts>;
template class LanguageFallbackDelegate<ToolkitControlsTexts>;
template class LanguageFallbackDelegate<ToolkitMediaTexts>;

// ---- the lists ----

std::vector<std::shared_ptr<const LocalizationsDelegateBase>> localizationsDelegates(
    const QString& toolkitTranslationsFolder) {
  // These three are named because each is used twice: as a list entry and as the delegate its
  // fallback wraps. Both uses share one object and one folder scan.
  auto widgets = std::make_shared<const ToolkitWidgetsDelegate>(QStringLiteral("qtbase"), toolkitTranslationsFolder);
  auto controls = std::make_shared<const ToolkitControlsDelegate>(QStringLiteral("qtdeclarative"),
                                                                  toolkitTranslationsFolder);
  auto media = std::make_shared<const ToolkitMediaDelegate>(QStringLiteral("qtmultimedia"), toolkitTranslationsFolder);
  // The first delegate that serves a locale wins, so the fallbacks must stay behind the toolkit's
  // three: a language with its own file then gets that file.
  return {
      std::make_shared<const TextCatalogueDelegate>(),
      widgets,
      controls,
      media,
      std::make_shared<const LanguageFallbackDelegate<ToolkitWidgetsTexts>>(widgets),
      std::make_shared<const LanguageFallbackDelegate<ToolkitControlsTexts>>(controls),
      std::make_shared<const LanguageFallbackDelegate<ToolkitMediaTexts>>(media),
  };
}

QList<QLocale> supportedUiLocales() {
  QList<QLocale> locales;
  for (const auto& language : supportedUiLanguages()) locales.append(QLocale(language));
  return locales;
}

}  // namespace vexo::app::texts
