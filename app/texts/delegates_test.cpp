/*
 * Checks which locales the delegates accept, what they load and how they are ordered. The tests on
 * ToolkitFolder work on a temporary folder with a known set of files, so the expected languages do
 * not depend on what else is installed; they are skipped where Qt's own files are missing. The
 * list test uses the default folder instead, and so asserts nothing about which toolkit languages
 * are found there. Loads are expected to be ready as soon as they return, which lets the tests
 * read results without an event loop.
 */
#include "app/texts/delegates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace vexo::app::texts {
namespace {

QLocale delegate_locale(const char* name) { return QLocale(QString::fromLatin1(name)); }

// A translations folder of our own: Qt's Turkish and German base texts, and a
// Brazilian Portuguese file that is no translation file at all.
class ToolkitFolder : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A skip or a failed assertion here also keeps the test
  // body from running, so the bodies can count on all three files.
  void SetUp() override {
    const QString installed = defaultToolkitTranslationsFolder();
    for (const char* file : {"qtbase_tr.qm", "qtbase_de.qm"}) {
      const QString from = installed + u'/' + QString::fromLatin1(file);
      if (!QFile::exists(from))
        GTEST_SKIP() << "Qt's translations are not installed (qt6-translations-l10n): " << from.toStdString();
      ASSERT_TRUE(QFile::copy(from, dir_.filePath(QString::fromLatin1(file))));
    }
    // The name alone puts "pt" among the served languages, while the content makes the
    // translator's load fail. The file is closed when this function ends, before a test reads the
    // folder.
    QFile broken(dir_.filePath(QStringLiteral("qtbase_pt_BR.qm")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a translation");
  }

  QString folder() const { return dir_.path(); }

  // Belongs to the fixture object, which is new for each test, and deletes the folder with it.
  QTemporaryDir dir_;
};

TEST(TextCatalogueDelegate, ServesTheNineteenLanguagesWhateverTheCountry) {
  const TextCatalogueDelegate delegate;
  for (const QString& code : supportedUiLanguages())
    EXPECT_TRUE(delegate.isSupported(QLocale(code))) << code.toStdString();
  // Only the language part decides: script and country, as in zh_Hant_TW, must not turn a locale
  // away.
  for (const char* name : {"pt_BR", "zh_Hant_TW", "en_GB", "tk_TM"})
    EXPECT_TRUE(delegate.isSupported(delegate_locale(name))) << name;
  // "in" is Indonesian to the toolkit ("id").
  for (const char* name : {"id", "in", "he", "iw", "xx", "C"})
    EXPECT_FALSE(delegate.isSupported(delegate_locale(name))) << name;
}

TEST(TextCatalogueDelegate, LoadsAtOnceAndNeverReloads) {
  const TextCatalogueDelegate delegate;
  const auto loaded = delegate.load(delegate_locale("pt_BR"));
  ASSERT_TRUE(loaded.ready());
  EXPECT_EQ(loaded.get()->localeName(), QStringLiteral("pt"));
  // Takes the type-erased route that the toolkit uses, through loadResource.
  const auto chinese = delegate.loadResource(delegate_locale("zh_Hant_TW"));
  ASSERT_TRUE(chinese.ready());
  // The void pointer was made from a pointer to const AppLocalizations, so it must be cast back to
  // exactly that type. The resourceType check below is what tells a caller which type that is.
  EXPECT_EQ(static_cast<const AppLocalizations*>(chinese.get().get())->localeName(), QStringLiteral("zh"));
  EXPECT_EQ(delegate.resourceType(), std::type_index(typeid(AppLocalizations)));

  // A refused locale still gives a ready future; the error is stored in it and thrown by get().
  const auto refused = delegate.load(delegate_locale("he"));
  ASSERT_TRUE(refused.ready());
  ASSERT_TRUE(refused.failed());
  try {
    refused.get();
    ADD_FAILURE() << "he was loaded";
  } catch (const UnsupportedLocale& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test and
    // the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("AppLocalizations.delegate failed to load unsupported locale \"", 0), 0u)
        << e.what();
  }

  const TextCatalogueDelegate previous;
  EXPECT_FALSE(delegate.shouldReload(previous));
  // The same question through the base class, which first casts the previous delegate to this
  // resource type and only then calls shouldReload.
  EXPECT_FALSE(delegate.shouldReloadFrom(previous));
}

TEST_F(ToolkitFolder, TheToolkitServesEnglishAndTheLanguagesItHasFilesFor) {
  const ToolkitWidgetsDelegate widgets(QStringLiteral("qtbase"), folder());
  // English comes from the constructor; the others follow in file name order: qtbase_de,
  // qtbase_pt_BR, qtbase_tr.
  EXPECT_EQ(widgets.languages(),
            (QStringList{QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("pt"), QStringLiteral("tr")}));
  // Country is ignored both ways: de_AT is served by the plain German file, and plain pt by the
  // pt_BR file.
  for (const char* name : {"en", "de_AT", "tr", "pt_BR", "pt"})
    EXPECT_TRUE(widgets.isSupported(delegate_locale(name))) << name;
  // Turkmen must be turned down here, since that is what leaves it to the fallback delegate.
  for (const char* name : {"tk", "ru", "zh"}) EXPECT_FALSE(widgets.isSupported(delegate_locale(name))) << name;

  const auto english = widgets.load(delegate_locale("en"));
  ASSERT_TRUE(english.ready());
  EXPECT_FALSE(english.get()->translated());
  EXPECT_EQ(english.get()->text("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

  const auto turkish = widgets.load(delegate_locale("tr"));
  ASSERT_TRUE(turkish.ready());
  ASSERT_TRUE(turkish.get()->translated());
  EXPECT_EQ(turkish.get()->languageCode(), QStringLiteral("tr"));
  EXPECT_EQ(turkish.get()->catalogue(), QStringLiteral("qtbase"));
  // Asks only that the text differs from the source, so the test does not hang on the wording of
  // Qt's Turkish translation.
  EXPECT_NE(turkish.get()->text("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

  // A file that does not read leaves the texts in English; the load still settles.
  const auto portuguese = widgets.load(delegate_locale("pt_BR"));
  ASSERT_TRUE(portuguese.ready());
  EXPECT_FALSE(portuguese.get()->translated());
  EXPECT_EQ(portuguese.get()->text("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));

  EXPECT_FALSE(widgets.shouldReload(ToolkitWidgetsDelegate(QStringLiteral("qtbase"), folder())));
}

TEST_F(ToolkitFolder, TurkmenGetsTheToolkitsTurkishTextsAndNoOtherLanguageFallsBack) {
  // Asserted, not merely expected, because the next lines index the first pair.
  ASSERT_EQ(toolkitFallbackLanguages().size(), 1u);
  EXPECT_EQ(toolkitFallbackLanguages()[0].first, QStringLiteral("tk"));
  EXPECT_EQ(toolkitFallbackLanguages()[0].second, QStringLiteral("tr"));

  auto widgets = std::make_shared<const ToolkitWidgetsDelegate>(QStringLiteral("qtbase"), folder());
  const LanguageFallbackDelegate<ToolkitWidgetsTexts> fallback(widgets);
  EXPECT_TRUE(fallback.isSupported(delegate_locale("tk")));
  EXPECT_TRUE(fallback.isSupported(delegate_locale("tk_TM")));
  // Turkish is among the languages refused here: it is a target of the table, not an entry that
  // needs a fallback.
  for (const QString& code : supportedUiLanguages()) {
    if (code != u"tk") {
      EXPECT_FALSE(fallback.isSupported(QLocale(code))) << code.toStdString();
    }
  }
  EXPECT_FALSE(widgets->isSupported(delegate_locale("tk")));

  const auto turkmen = fallback.load(delegate_locale("tk_TM"));
  ASSERT_TRUE(turkmen.ready());
  // The resource names the language it was loaded for, so a tk_TM request reports "tr".
  EXPECT_EQ(turkmen.get()->languageCode(), QStringLiteral("tr"));
  ASSERT_TRUE(turkmen.get()->translated());
  EXPECT_EQ(turkmen.get()->text("QPlatformTheme", "Cancel"),
            widgets->load(delegate_locale("tr")).get()->text("QPlatformTheme", "Cancel"));

  EXPECT_FALSE(fallback.shouldReload(LanguageFallbackDelegate<ToolkitWidgetsTexts>(widgets)));
  // A delegate of another kind before it: what that one loaded is not ours.
  EXPECT_TRUE(fallback.shouldReloadFrom(TextCatalogueDelegate()));
  // The wrapped delegate is another class but loads the same resource type, so the cast in
  // shouldReloadFrom succeeds and nothing is loaded again.
  EXPECT_FALSE(fallback.shouldReloadFrom(*widgets));
}

TEST(LocalizationsDelegates, TheListsInTheirFixedOrder) {
  const auto delegates = localizationsDelegates();
  // Stops the test on a wrong size, before the fixed indexes below are used.
  ASSERT_EQ(delegates.size(), 7u);
  EXPECT_NE(dynamic_cast<const TextCatalogueDelegate*>(delegates[0].get()), nullptr);
  const auto* widgets = dynamic_cast<const ToolkitWidgetsDelegate*>(delegates[1].get());
  const auto* controls = dynamic_cast<const ToolkitControlsDelegate*>(delegates[2].get());
  const auto* media = dynamic_cast<const ToolkitMediaDelegate*>(delegates[3].get());
  ASSERT_NE(widgets, nullptr);
  ASSERT_NE(controls, nullptr);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(widgets->catalogue(), QStringLiteral("qtbase"));
  EXPECT_EQ(controls->catalogue(), QStringLiteral("qtdeclarative"));
  EXPECT_EQ(media->catalogue(), QStringLiteral("qtmultimedia"));
  EXPECT_NE(dynamic_cast<const LanguageFallbackDelegate<ToolkitWidgetsTexts>*>(delegates[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<const LanguageFallbackDelegate<ToolkitControlsTexts>*>(delegates[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<const LanguageFallbackDelegate<ToolkitMediaTexts>*>(delegates[6].get()), nullptr);
  // Each fallback sits three places after the delegate it wraps: 1 with 4, 2 with 5, 3 with 6.
  // Equal resource types are what make the pair compete for one resource.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(delegates[i]->resourceType(), delegates[i + 3]->resourceType());

  // Every delegate of the list settles its load before it returns.
  for (const auto& delegate : delegates) {
    for (const char* name : {"tk", "en", "de"}) {
      // Which delegates serve "de" depends on the files installed, so unsupported pairs are passed
      // over instead of failing.
      if (delegate->isSupported(delegate_locale(name))) {
        EXPECT_TRUE(delegate->loadResource(delegate_locale(name)).ready()) << name;
      }
    }
  }

  const QList<QLocale> locales = supportedUiLocales();
  ASSERT_EQ(locales.size(), 19);
  QStringList codes;
  for (const QLocale& l : locales) codes.append(languageCode(l));
  // Turning the locales back into codes must give the same list in the same order, whatever
  // country QLocale filled in.
  EXPECT_EQ(codes, supportedUiLanguages());
}

}  // namespace
}  // namespace vexo::app::texts
