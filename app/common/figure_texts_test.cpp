/*
 * Checks the figure texts and the Punycode decoding, largely with tables of inputs and expected
 * strings that sit on both sides of a threshold. The loops use EXPECT_EQ, so a failing row doesn't
 * stop the rest, and they stream the input into the message to tell the rows apart. The expected
 * sizes are written with a decimal point, so they need a default locale that uses one.
 */
#include "app/common/figure_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <QDate>
#include <QLocale>

#include "app/common/punycode_labels.hpp"

namespace vexo::app::common {
namespace {

// 1024000 / 1024 is exactly 1000, so it is divided once more to 0.98 and prints as 1.0 MB. The
// largest count becomes 2^64 as a double, and five divisions leave 2^14, or 16384.
TEST(FigureTexts, TrafficSizesStepAtOneThousand) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 KB"},
               {1536, "1.5 KB"},
               {1023999, "1000.0 KB"},
               {1024000, "1.0 MB"},
               {std::uint64_t{1} << 50, "1.0 PB"},
               {std::numeric_limits<std::uint64_t>::max(), "16384.0 PB"}};
  for (const auto& c : cases) EXPECT_EQ(trafficSizeText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

// The last row, 2^50, stops after four divisions at 1024 because TiB is the final unit; the
// traffic text gives 1.0 PB for the same count.
TEST(FigureTexts, AllowancesUseBinaryUnitsUpToTib) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {std::uint64_t{1} << 20, "1.0 MiB"},
               {std::uint64_t{1} << 40, "1.0 TiB"},
               {std::uint64_t{1} << 50, "1024.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(iecByteText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(FigureTexts, ShortAgesTruncateToTheLargestWholeUnit) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{-5, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}};
  for (const auto& c : cases) EXPECT_EQ(shortAgeText(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
}

TEST(FigureTexts, CountryLabelsFlagOnlyTwoCapitals) {
  EXPECT_EQ(countryLabel(QStringLiteral("DE")), QString::fromUtf8("\U0001F1E9\U0001F1EA DE"));
  EXPECT_EQ(countryLabel(QStringLiteral("de")), QStringLiteral("de"));
  EXPECT_EQ(countryLabel(QStringLiteral("D1")), QStringLiteral("D1"));
  EXPECT_EQ(countryLabel(QStringLiteral("DEU")), QStringLiteral("—"));
  // A null QString still fills the optional and is turned away by its length of 0; nullopt on the
  // next line is caught before the length is read.
  EXPECT_EQ(countryLabel(QString()), QStringLiteral("—"));
  EXPECT_EQ(countryLabel(std::nullopt), QStringLiteral("—"));
}

// "tr" and "az" share one branch; "en" shows that the same word otherwise ends in a plain I.
TEST(FigureTexts, CaptionCapitalsDotTheTurkishI) {
  EXPECT_EQ(upperForLanguage(QStringLiteral("sorunlari"), QStringLiteral("tr")), QString::fromUtf8("SORUNLARİ"));
  EXPECT_EQ(upperForLanguage(QStringLiteral("sorunlari"), QStringLiteral("az")), QString::fromUtf8("SORUNLARİ"));
  EXPECT_EQ(upperForLanguage(QStringLiteral("sorunlari"), QStringLiteral("en")), QStringLiteral("SORUNLARI"));
}

// The month names and the order come from Qt's locale data, so these strings depend on it.
TEST(FigureTexts, DatesKeepTheLocalesOrderWithoutTheWeekday) {
  const QDate date(2026, 12, 19);
  const struct {
    const char* locale;
    const char* text;
  } cases[] = {
      {"en_US", "Dec 19, 2026"},   {"de_DE", "19. Dez. 2026"}, {"ru_RU", "19 дек. 2026 г."},
      {"ja_JP", "2026年12月19日"}, {"tr_TR", "19 Ara 2026"},   {"fr_FR", "19 déc. 2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(yearMonthDayText(date, QLocale(QString::fromLatin1(c.locale))), QString::fromUtf8(c.text)) << c.locale;
}

TEST(PunycodeLabels, DecodesEncodedLabelsOrLeavesTheHostWhole) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {{"xn--mnchen-3ya.de", "münchen.de"},
               {"www.XN--P1AI", "www.рф"},
               {"plain.example.org", "plain.example.org"},
               {"xn--.example", "xn--.example"},                                // only the prefix: not an encoded label
               {"xn--mnchen-3ya.xn--zz!.de", "xn--mnchen-3ya.xn--zz!.de"},      // one bad label keeps all
               {"xn--99999999999999999999.de", "xn--99999999999999999999.de"},  // overflow
               {"xn---.de", "xn---.de"},                                        // decodes to nothing
               {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(decodePunycodeLabels(QString::fromUtf8(c.host)), QString::fromUtf8(c.shown)) << c.host;
}

TEST(PunycodeLabels, RefusesSurrogatesAndOversizedLabels) {
  EXPECT_FALSE(punycodeToUnicode(u"ib9b"));  // U+D800
  // The highest code point there is, so the upper limit itself is still accepted.
  EXPECT_EQ(punycodeToUnicode(u"dn32g"), QString::fromUcs4(U"\U0010FFFF", 1));
  EXPECT_FALSE(punycodeToUnicode(QString(kPunycodeLabelMax + 1, u'a')));
  // Here the label comes without its "xn--" prefix, unlike the host names in the table above.
  EXPECT_EQ(punycodeToUnicode(u"mnchen-3ya"), QStringLiteral("münchen"));
}

}  // namespace
}  // namespace vexo::app::common
