/*
 * Runs the UI language functions over literal tables and compares the results with fixed
 * expectations. Locale tags are parsed first, then resolved to a UI language, a draft offer, a
 * layout direction, a native name, a date locale or a font. Resolution takes an explicit choice
 * and the system list as arguments, so those tests don't depend on the machine's language. The
 * date locale is process-wide state, so the test that changes it also puts it back.
 */
#include "app/shell/ui_language.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <string_view>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

// Each tag has to parse, because the optional is dereferenced unchecked; an empty tag or one such
// as "-DE" gives none.
QList<UiLocale> localesOf(std::initializer_list<const char*> tags) {
  QList<UiLocale> out;
  for (const char* tag : tags) out.push_back(*UiLocale::parse(QString::fromLatin1(tag)));
  return out;
}

struct ResolveCase {
  // Order of preference matters: "kk-KZ" before "ru-RU" offers the draft "kk", while the reverse
  // order offers nothing.
  std::vector<const char*> system;
  const char* ui;     // resolved UI language
  const char* draft;  // offered draft language, "" for none
};

class UiLanguageResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(UiLanguageResolveTest, UiLanguageAndDraftOffer) {
  const ResolveCase& c = GetParam();
  QList<UiLocale> system;
  for (const char* tag : c.system) system.push_back(*UiLocale::parse(QString::fromLatin1(tag)));
  // No explicit choice is passed, so the system list alone decides.
  EXPECT_EQ(resolveUiLocale(std::nullopt, system).tag(), QString::fromLatin1(c.ui));
  const auto draft = draftSystemLanguage(system);
  // A missing offer becomes a null QString, which Qt compares equal to the empty text of the
  // table's "".
  EXPECT_EQ(draft ? draft->tag() : QString(), QString::fromLatin1(c.draft));
}

// Expected tags carry no region: {"pt-BR", "fr-CA"} skips the draft "pt", resolves to plain "fr"
// and offers plain "pt".
INSTANTIATE_TEST_SUITE_P(Cases, UiLanguageResolveTest,
                         ::testing::Values(
                             // The first reviewed language decides; only the first locale is offered.
                             ResolveCase{{"kk-KZ", "ru-RU"}, "ru", "kk"}, ResolveCase{{"ru-RU", "kk-KZ"}, "ru", ""},
                             ResolveCase{{"uk-UA"}, "en", "uk"},
                             // "iw" is Hebrew, which the UI does not speak at all.
                             ResolveCase{{"iw-IL"}, "en", ""}, ResolveCase{{}, "en", ""},
                             ResolveCase{{"de_AT", "en"}, "de", ""}, ResolveCase{{"pt-BR", "fr-CA"}, "fr", "pt"},
                             ResolveCase{{"zh-Hans-CN"}, "en", "zh"}));

TEST(UiLanguageTest, AChosenLocaleWinsOverTheSystem) {
  // Japanese is not a reviewed language, yet an explicit choice of it beats the reviewed Russian
  // of the system.
  EXPECT_EQ(resolveUiLocale(UiLocale{"ja", {}}, localesOf({"ru-RU"})).tag(), "ja");
  // A chosen region is kept, unlike one that comes from the system list.
  EXPECT_EQ(resolveUiLocale(UiLocale{"pt", "BR"}, {}).tag(), "pt-BR");
}

TEST(UiLanguageTest, AChosenLanguageWithoutTextsFallsBackToTheSystem) {
  // The catalogue would refuse it and the start would end on an error.
  EXPECT_EQ(resolveUiLocale(UiLocale{"xx", {}}, localesOf({"ru-RU"})).tag(), "ru");
  // With no usable choice and an empty system list, English is the last resort.
  EXPECT_EQ(resolveUiLocale(UiLocale{"iw", {}}, {}).tag(), "en");
  // Every UI language, reviewed or draft, has to resolve to itself and have a catalogue named by
  // its code, so a new entry without texts fails here.
  for (const UiLanguage& l : uiLanguages()) {
    const UiLocale chosen{QLatin1String(l.code), {}};
    const UiLocale resolved = resolveUiLocale(chosen, {});
    EXPECT_EQ(resolved, chosen);
    EXPECT_EQ(texts::catalogueForLocale(resolved.toQLocale())->localeName(), QLatin1String(l.code));
  }
}

TEST(UiLanguageTest, DeprecatedSubtagsAreCompared) {
  // The last two rows check the pass-through: a current code ("ru") and an unknown one ("xx") come
  // back unchanged.
  const struct {
    const char* in;
    const char* language;
  } languages[] = {{"in", "id"},   {"iw", "he"},   {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
                   {"drw", "prs"}, {"tnf", "prs"}, {"ru", "ru"}, {"xx", "xx"}};
  for (const auto& c : languages) EXPECT_EQ(canonicalLanguageCode(c.in), c.language) << c.in;
  const struct {
    const char* in;
    const char* region;
  } regions[] = {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}, {"KZ", "KZ"}};
  for (const auto& c : regions) EXPECT_EQ(canonicalRegionCode(c.in), c.region) << c.in;
  // Equality goes by canonical codes, so the old and new spellings match. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((UiLocale{"iw", "IL"}), (UiLocale{"he", "IL"}));
}

TEST(UiLanguageTest, TagsSplitAtDashOrUnderscore) {
  // The language part must not be empty; "-DE" has a region but nothing before the separator.
  EXPECT_FALSE(UiLocale::parse(""));
  EXPECT_FALSE(UiLocale::parse("-DE"));
  EXPECT_FALSE(UiLocale::parse("_"));
  // The second part is stored as the region whatever it is: "zh-Hans-CN" gives "Hans" and drops
  // "CN".
  const struct {
    const char* tag;
    const char* language;
    const char* region;
  } cases[] = {{"pt-BR", "pt", "BR"}, {"pt_BR", "pt", "BR"}, {"kk", "kk", ""}, {"zh-Hans-CN", "zh", "Hans"}};
  for (const auto& c : cases) {
    const auto locale = UiLocale::parse(c.tag);
    // Stops the test before the dereferences below when a tag did not parse.
    ASSERT_TRUE(locale) << c.tag;
    EXPECT_EQ(locale->language, c.language);
    EXPECT_EQ(locale->region, c.region);
  }
}

TEST(UiLanguageTest, NineteenLanguagesFourReviewed) {
  ASSERT_EQ(uiLanguages().size(), 19u);
  QStringList reviewed;
  for (const UiLocale& l : reviewedUiLanguages()) reviewed << l.tag();
  // List equality also fixes the order, not just the members.
  EXPECT_EQ(reviewed, (QStringList{"en", "ru", "de", "fr"}));
  int reviewedCount = 0;
  for (const UiLanguage& l : uiLanguages()) {
    reviewedCount += l.reviewed ? 1 : 0;
    // Draft is the exact opposite of reviewed for every listed language.
    EXPECT_EQ(isDraftLanguage(QLatin1String(l.code)), !l.reviewed) << l.code;
  }
  EXPECT_EQ(reviewedCount, 4);
}

TEST(UiLanguageTest, OnlyArabicAndPersianReadRightToLeft) {
  for (const UiLanguage& l : uiLanguages()) {
    // The views compare characters; comparing the bare pointers would compare addresses.
    const bool rtl = std::string_view(l.code) == "ar" || std::string_view(l.code) == "fa";
    EXPECT_EQ(uiLayoutDirection(UiLocale{QLatin1String(l.code), {}}), rtl ? Qt::RightToLeft : Qt::LeftToRight)
        << l.code;
  }
  // A region does not turn the script around.
  EXPECT_EQ(uiLayoutDirection(UiLocale{"ar", "EG"}), Qt::RightToLeft);
  EXPECT_EQ(uiLayoutDirection(UiLocale{"az", "AZ"}), Qt::LeftToRight);
}

// The region shows for "pt-BR" but not for "kk-KZ", and a language outside the UI's list falls
// back to its canonical code, here "he" for "iw".
TEST(UiLanguageTest, NativeNames) {
  EXPECT_EQ(languageNativeName(UiLocale{"kk", "KZ"}), QString::fromUtf8("Қазақша"));
  EXPECT_EQ(languageNativeName(UiLocale{"ru", {}}), QString::fromUtf8("Русский"));
  EXPECT_EQ(languageNativeName(UiLocale{"pt", "BR"}), QString::fromUtf8("Português (Brasil)"));
  EXPECT_EQ(languageNativeName(UiLocale{"iw", {}}), "he");
}

TEST(UiLanguageTest, TurkmenDatesFollowTurkish) {
  EXPECT_EQ(mapLanguageFallback("tk"), "tr");
  EXPECT_EQ(mapLanguageFallback("tk-TM"), "tr");
  EXPECT_EQ(mapLanguageFallback("tk_TM"), "tr");
  EXPECT_EQ(mapLanguageFallback("ru-RU"), "ru-RU");
  // Only a whole language part matches, so a longer code that merely begins with "tk" is left
  // alone.
  EXPECT_EQ(mapLanguageFallback("tkx"), "tkx");
}

TEST(UiLanguageTest, DateLocaleIsProcessWide) {
  applyDateLocale(UiLocale{"tk", {}});
  EXPECT_EQ(dateLocaleDefault(), QString("tr"));
  EXPECT_EQ(QLocale().language(), QLocale::Turkish);
  applyDateLocale(UiLocale{"ru", {}});
  EXPECT_EQ(dateLocaleDefault(), QString("ru"));
  EXPECT_EQ(QLocale().language(), QLocale::Russian);
  // Clearing the choice restores the system's default QLocale; without this step later tests in
  // the same process would inherit Russian.
  applyDateLocale(std::nullopt);
  EXPECT_FALSE(dateLocaleDefault());
  EXPECT_EQ(QLocale(), QLocale::system());
}

TEST(UiLanguageTest, CjkLanguagesAskForTheirFamilyAtOnce) {
  const struct {
    const char* code;
    const char* family;  // "" for none
  } cases[] = {{"ja", "NotoSansJP"}, {"zh", "NotoSansSC"}, {"ko", "NotoSansKR"}, {"ru", ""}, {"en", ""}};
  for (const auto& c : cases) {
    QStringList asked;
    preloadLanguageFont(UiLocale{c.code, {}}, [&](const QString& family) { asked << family; });
    const QString family = QString::fromLatin1(c.family);
    // Comparing whole lists also catches a family requested twice.
    EXPECT_EQ(asked, family.isEmpty() ? QStringList{} : QStringList{family}) << c.code;
    EXPECT_EQ(languageFontFallback(UiLocale{c.code, {}}),
              family.isEmpty() ? QStringList{} : QStringList{family + "_regular"})
        << c.code;
  }
  QStringList asked;
  preloadLanguageFont(std::nullopt, [&](const QString& family) { asked << family; });
  EXPECT_TRUE(asked.isEmpty());
}

}  // namespace
}  // namespace vexo::app::shell
