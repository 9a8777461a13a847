// The label encoder against RFC 3492's sample strings (section 7.1), and
// the shared decoder on the same strings, both ways.
#include <gtest/gtest.h>

#include <QString>

#include "app/routing/rule_input.hpp"

namespace vexo::app::routing {
namespace {

struct Sample {
  const char* name;
  const char16_t* unicode;
  const char* punycode;  // as the encoder writes it: lower-case digits
};

const Sample kSamples[] = {
    {"A Arabic (Egyptian)", u"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
    {"B Chinese (simplified)", u"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
    {"C Chinese (traditional)", u"他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},
    {"D Czech", u"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
    {"E Hebrew", u"למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F Hindi", u"यहलोगहिन्दीक्योंनहींबोलसकतेहैं", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G Japanese", u"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H Korean", u"세계의모든사람들이한국어를이해한다면얼마나좋을까",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I Russian", u"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"J Spanish", u"PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K Vietnamese", u"TạisaohọkhôngthểchỉnóitiếngViệt", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L", u"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
    {"M", u"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N", u"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O", u"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
    {"P", u"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
    {"Q", u"パフィーdeルンバ", "de-jg4avhby1noc0d"},
    {"R", u"そのスピードで", "d9juau41awczczp"},
    {"S", u"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(RulePunycode, EncodesAndDecodesTheRfcSamples) {
  for (const auto& s : kSamples) {
    const QString unicode = QString::fromUtf16(s.unicode);
    EXPECT_EQ(encodePunycode(unicode), QString(s.punycode)) << s.name;
    EXPECT_EQ(decodePunycodeLabel(QString(s.punycode)), unicode) << s.name;
  }
  // The RFC writes sample I with a capital digit; digits read in either case.
  EXPECT_EQ(decodePunycodeLabel(u"b1abfaaepdrnnbgefbaDotcwatmq2g4l"), QString::fromUtf16(kSamples[8].unicode));
}

TEST(RulePunycode, EncodesAstralCharactersAndBareAscii) {
  const QString astral = QString::fromUtf16(u"a\U0001F600b\U0010FFFF");
  EXPECT_EQ(decodePunycodeLabel(encodePunycode(astral)), astral);
  // Basic code points only: no delimiter is added when there are none.
  EXPECT_EQ(encodePunycode(u"abc"), QString("abc-"));
  EXPECT_EQ(encodePunycode(u"ü"), QString("tda"));
  EXPECT_EQ(encodePunycode(u""), QString());
}

TEST(RulePunycode, TheDecoderRefusesWhatNoEncoderWrites) {
  // A character outside the digits, a basic part beyond ASCII, a value past
  // 2^31 - 1, a surrogate (U+D800).
  for (const char16_t* bad : {u"a!b", u"ü-abc", u"99999999999", u"ib9b"})
    EXPECT_FALSE(decodePunycodeLabel(bad)) << QStringView(bad).toString().toStdString();
  // The basic part alone, with nothing encoded after the delimiter.
  EXPECT_EQ(decodePunycodeLabel(u"a-"), QString("a"));
}

}  // namespace
}  // namespace vexo::app::routing
