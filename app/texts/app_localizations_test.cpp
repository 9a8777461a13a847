/*
 * Checks the catalogue lookup from locale to language object, and how messages insert their
 * arguments. The lookup tests cover reduced locale names, refused languages, the order of the list
 * and copying. The insertion tests look at quotation marks around a preset name and at direction
 * isolates around an address, using real messages of several languages.
 */
#include "app/texts/app_localizations.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/texts/connections_texts.hpp"
#include "app/texts/languages.hpp"

namespace vexo::app::texts {
namespace {

TEST(CatalogueForLocale, TakesTheLanguageCodeAlone) {
  struct Row {
    const char* locale;
    const char* expected;
  };
  // Script and country are dropped: zh_Hant_TW and zh_CN both end at "zh".
  for (const Row& row : {Row{"pt_BR", "pt"}, Row{"zh_Hant_TW", "zh"}, Row{"zh_CN", "zh"}, Row{"tk", "tk"},
                         Row{"en_US", "en"}, Row{"ar_EG", "ar"}, Row{"uz_Latn_UZ", "uz"}}) {
    auto l = catalogueForLocale(QLocale(QString::fromLatin1(row.locale)));
    ASSERT_NE(l, nullptr) << row.locale;
    EXPECT_EQ(l->localeName(), QString::fromLatin1(row.expected)) << row.locale;
    // Ties the index to the public list: "pt" is entry 12 there, counted from 0, so a table and
    // list in different orders would fail.
    EXPECT_EQ(supportedUiLanguages().at(static_cast<qsizetype>(l->languageIndex())), l->localeName());
  }
}

TEST(CatalogueForLocale, EveryLanguageGivesItsOwnClass) {
  const QStringList codes = supportedUiLanguages();
  ASSERT_EQ(codes.size(), 19);
  for (const QString& code : codes) {
    auto l = catalogueForLocale(QLocale(code));
    EXPECT_EQ(l->localeName(), code);
  }
  // The code alone could be right on the wrong class, so the dynamic type is checked too, here for
  // the codes "tk" and "zh".
  EXPECT_NE(dynamic_cast<AppLocalizationsTk*>(catalogueForLocale(QLocale(QStringLiteral("tk"))).get()), nullptr);
  EXPECT_NE(dynamic_cast<AppLocalizationsZh*>(catalogueForLocale(QLocale(QStringLiteral("zh_TW"))).get()), nullptr);
}

TEST(CatalogueForLocale, RefusesOtherLanguages) {
  // "in" is Indonesian ("id") to the toolkit; "xx" is no language at all.
  for (const char* name : {"id", "in", "he", "iw", "xx", "C"}) {
    try {
      catalogueForLocale(QLocale(QString::fromLatin1(name)));
      // Records the failure without leaving the loop, so the remaining names are still tried.
      ADD_FAILURE() << name << " was accepted";
    } catch (const UnsupportedLocale& e) {
      const std::string what = e.what();
      // rfind with position 0 can match at the start alone, which makes it a prefix test.
      EXPECT_EQ(what.rfind("AppLocalizations.delegate failed to load unsupported locale \"", 0), 0u) << what;
    }
  }
}

TEST(CatalogueForLocale, SupportedLanguagesInCatalogueOrder) {
  EXPECT_EQ(supportedUiLanguages().join(QLatin1Char(',')),
            QStringLiteral("ar,az,be,de,en,es,fa,fr,it,ja,kk,ko,pt,ru,tk,tr,uk,uz,zh"));
}

TEST(CatalogueForLocale, CataloguesAreValuesOfTheirLanguage) {
  const AppLocalizationsDe de;
  AppLocalizationsDe copy = de;
  EXPECT_EQ(copy.localeName(), QStringLiteral("de"));
  EXPECT_EQ(copy.languageIndex(), de.languageIndex());
}


TEST(ArgumentInsertion, APresetNameStandsInTheLanguagesOwnQuotes) {
  struct Case {
    const char* lang;
    const char* start;
  };
  // French puts a no-break space inside its guillemets.
  for (const Case c : {Case{"de", "„X“ "}, Case{"fr", "«\u00a0X\u00a0» "}, Case{"es", "«X» "}, Case{"it", "«X» "},
                       Case{"pt", "“X” "}, Case{"tr", "“X” "}}) {
    const auto l = catalogueForLocale(QLocale(QString::fromLatin1(c.lang)));
    const QString text = activeAppliesNext(*l, QStringLiteral("X"));
    // Compares the beginning because the rest of the sentence differs by language.
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.start))) << c.lang << ": " << text.toStdString();
  }
}

// A right-to-left sentence keeps an address whole: it stands inside one
// isolate pair, so its dots and colon are not reordered around it.
TEST(ArgumentInsertion, AnAddressStandsWholeInsideIsolatesInRightToLeftLanguages) {
  const QString address = QStringLiteral("192.168.1.5:7890");
  const QString isolated = QChar(0x2068) + address + QChar(0x2069);
  for (const char* lang : {"ar", "fa"}) {
    const auto l = catalogueForLocale(QLocale(QString::fromLatin1(lang)));
    const QString text = copiedToClipboard(*l, address);
    // Counts the address together with both marks, so an address split up or left without them
    // gives 0.
    EXPECT_EQ(text.count(isolated), 1) << lang << ": " << text.toStdString();
    // Confirms the premise of the test: Qt treats both languages as right-to-left.
    EXPECT_EQ(QLocale(QString::fromLatin1(lang)).textDirection(), Qt::RightToLeft) << lang;
  }
  EXPECT_EQ(copiedToClipboard(*catalogueForLocale(QLocale(QStringLiteral("ar"))), address).toStdString(),
            "تم نسخ \u2068192.168.1.5:7890\u2069 إلى الحافظة");
}

}  // namespace
}  // namespace vexo::app::texts
