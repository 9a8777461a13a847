#include "app/texts/plural.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/texts/connections_texts.hpp"
#include "app/texts/languages.hpp"
#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::texts {
namespace {

using C = PluralCategory;

struct RuleRow {
  const char* lang;
  std::int64_t n;
  PluralCategory expected;
};

TEST(PluralCategory, FollowsEachLanguagesRule) {
  const std::vector<RuleRow> rows = {
      // Arabic: every category.
      {"ar", 0, C::Zero},
      {"ar", 1, C::One},
      {"ar", 2, C::Two},
      {"ar", 3, C::Few},
      {"ar", 10, C::Few},
      {"ar", 11, C::Many},
      {"ar", 99, C::Many},
      {"ar", 100, C::Other},
      {"ar", 101, C::Other},
      {"ar", 102, C::Other},
      {"ar", 103, C::Few},
      {"ar", 110, C::Few},
      {"ar", 111, C::Many},
      // East Slavic: one, few, many.
      {"ru", 1, C::One},
      {"ru", 21, C::One},
      {"ru", 101, C::One},
      {"ru", 2, C::Few},
      {"ru", 3, C::Few},
      {"ru", 4, C::Few},
      {"ru", 22, C::Few},
      {"ru", 0, C::Many},
      {"ru", 5, C::Many},
      {"ru", 11, C::Many},
      {"ru", 12, C::Many},
      {"ru", 14, C::Many},
      {"ru", 111, C::Many},
      {"uk", 21, C::One},
      {"uk", 3, C::Few},
      {"be", 3, C::Few},
      {"be", 11, C::Many},
      // One for exactly 1.
      {"en", 1, C::One},
      {"en", 0, C::Other},
      {"en", 2, C::Other},
      {"de", 1, C::One},
      {"az", 1, C::One},
      {"kk", 21, C::Other},
      {"tr", 1, C::One},
      {"uz", 0, C::Other},
      // 0 and 1 are one.
      {"fa", 0, C::One},
      {"fa", 1, C::One},
      {"fa", 2, C::Other},
      {"fr", 0, C::One},
      {"fr", 1, C::One},
      {"fr", 2, C::Other},
      {"pt", 0, C::One},
      // Millions are many.
      {"fr", 1000000, C::Many},
      {"pt", 2000000, C::Many},
      {"es", 1000000, C::Many},
      {"es", 2000000, C::Many},
      {"it", 1000000, C::Many},
      {"es", 1000001, C::Other},
      {"es", 1, C::One},
      {"it", 0, C::Other},
      // No categories but other; Turkmen takes the default rule.
      {"ja", 1, C::Other},
      {"ko", 1, C::Other},
      {"zh", 1, C::Other},
      {"tk", 1, C::Other},
      {"tk", 0, C::Other},
      {"xx", 1, C::Other},
      // Negative counts go by their magnitude.
      {"ru", -21, C::One},
      {"en", -1, C::One},
      {"ar", INT64_MIN, C::Few},
  };
  for (const auto& row : rows) EXPECT_EQ(plural_category(row.lang, row.n), row.expected) << row.lang << " " << row.n;
}

TEST(SelectPluralForm, ExactCountsThenRuleThenFallbacks) {
  const PluralForms one_other{nullptr, "one", nullptr, nullptr, nullptr, "other"};
  const PluralForms with_zero{"zero", "one", nullptr, nullptr, "many", "other"};
  const PluralForms few_no_two{nullptr, nullptr, nullptr, "few", nullptr, "other"};
  struct Row {
    const char* lang;
    std::int64_t n;
    const PluralForms* forms;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ru", 2, &one_other, "other"},        // few falls back to other
      {"ru", 5, &one_other, "other"},        // many falls back to other
      {"ru", 21, &one_other, "one"},         //
      {"fr", 0, &one_other, "one"},          // French puts 0 in one
      {"ru", 0, &with_zero, "zero"},         // zero wins over Russian many
      {"fr", 0, &with_zero, "zero"},         // and over French one
      {"en", 0, &with_zero, "zero"},         //
      {"ja", 1, &one_other, "one"},          // an exact one form wins in every language
      {"tk", 1, &one_other, "one"},          // Turkmen: one for exactly 1 ...
      {"tk", 21, &one_other, "other"},       // ... and for no other count
      {"ar", 2, &few_no_two, "few"},         // two falls back to few
      {"es", 1000000, &one_other, "other"},  // many falls back to other
      {"es", 1000000, &with_zero, "many"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(select_plural_form(row.lang, row.n, *row.forms), row.expected) << row.lang << " " << row.n;
}

TEST(PluralMessage, ServerCountInEachLanguage) {
  struct Row {
    const char* lang;
    std::int64_t n;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"ru", 1, "1 сервер"},
      {"ru", 21, "21 сервер"},
      {"ru", 22, "22 сервера"},
      {"ru", 11, "11 серверов"},
      {"ar", 0, "لا خوادم"},
      {"ar", 2, "خادمان"},
      {"ar", 103, "103 خوادم"},
      {"ar", 11, "11 خادمًا"},
      {"fr", 0, "0 serveur"},
      {"fr", 2, "2 serveurs"},
      {"fa", 0, "0 سرور"},
      {"be", 3, "3 серверы"},
      {"be", 5, "5 сервераў"},
      {"ja", 1, "1 台のサーバー"},
      {"es", 1000000, "1000000 servidores"},
      {"en", 1, "1 server"},
      {"en", 0, "0 servers"},
      {"en", 1234567, "1234567 servers"},
      {"ar", 1234567, "1234567 خادمًا"},
      {"zh", 1234567, "1234567 个服务器"},
      {"ru", -3, "-3 сервера"},
      // One form for every count; Azerbaijani's one and other read alike
      // after a number.
      {"zh", 1, "1 个服务器"},
      {"zh", 2, "2 个服务器"},
      {"ja", 2, "2 台のサーバー"},
      {"ko", 1, "서버 1개"},
      {"ko", 2, "서버 2개"},
      {"az", 1, "1 server"},
      {"az", 2, "2 server"},
  };
  for (const auto& row : rows) {
    auto l = catalogueForLocale(QLocale(QString::fromLatin1(row.lang)));
    EXPECT_EQ(serverCount(*l, row.n).toStdString(), row.expected) << row.lang << " " << row.n;
  }
  // Belarusian's 2–4 take the few form, not the genitive plural of 5 and more.
  const auto be = catalogueForLocale(QLocale(QStringLiteral("be")));
  EXPECT_EQ(invalidCount(*be, 2).toStdString(), "2 нядзейсныя");
  EXPECT_EQ(invalidCount(*be, 5).toStdString(), "5 нядзейсных");
}

// Chinese, Japanese and Korean have one form for every count.
TEST(PluralCategory, TheEastAsianLanguagesHaveOneFormForEveryCount) {
  for (const char* lang : {"zh", "ja", "ko"})
    for (std::int64_t n : {0, 1, 2, 11, 103}) EXPECT_EQ(plural_category(lang, n), C::Other) << lang << " " << n;
}

TEST(PluralMessage, TheGivenFormsOfTheLatinScriptLanguages) {
  struct Row {
    const char* lang;
    std::int64_t n;
    const char* expected;
  };
  // fr and pt count 0 as one; es and it have no many form, so a million is
  // other; German's day count declines; Turkish's one form names the 1.
  const std::vector<Row> rows = {
      {"fr", 0, "il y a 0 j"},        {"pt", 0, "há 0d"},     {"es", 1000000, "hace 1000000d"},
      {"it", 1000000, "1000000g fa"}, {"de", 1, "vor 1 Tag"}, {"de", 2, "vor 2 Tagen"},
      {"tr", 1, "1g önce"},           {"tr", 2, "2g önce"},   {"az", 1, "1 gün əvvəl"},
  };
  for (const auto& row : rows) {
    auto l = catalogueForLocale(QLocale(QString::fromLatin1(row.lang)));
    EXPECT_EQ(daysAgoShort(*l, row.n).toStdString(), row.expected) << row.lang << " " << row.n;
  }
  for (const char* lang : {"fr", "pt"}) EXPECT_EQ(plural_category(lang, 0), C::One) << lang;
  // A million is many in es and it, a form neither gives: other answers.
  for (const char* lang : {"es", "it"}) EXPECT_EQ(plural_category(lang, 1000000), C::Many) << lang;
  EXPECT_EQ(rules(*catalogueForLocale(QLocale(QStringLiteral("it"))), 1000000).toStdString(), "1000000 regole");
  EXPECT_EQ(rules(*catalogueForLocale(QLocale(QStringLiteral("es"))), 1000000).toStdString(), "1000000 reglas");
}

}  // namespace
}  // namespace vexo::app::texts
