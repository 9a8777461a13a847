#include "app/diagnostics/logs/log_line.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vexo::app::diagnostics {
namespace {

using L = LogLineLevel;
constexpr const char* kStamp = "2026-03-09 14:02:11.123";

std::optional<QString> opt(const char* text) {
  return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

TEST(LogLineTest, ParsesTheForms) {
  const struct {
    const char* raw;
    std::optional<QString> timestamp;
    L level;
    std::optional<QString> target;
    const char* message;
  } cases[] = {
      // The bracket form: the target may hold "::"; one space dropped.
      {"2026-03-09 14:02:11.123 [INFO vexo::tunnel] connected  now", opt(kStamp), L::info, opt("vexo::tunnel"),
       "connected  now"},
      // A lower-case word in brackets is no bracket form: "[info " goes, the
      // closing bracket further on stays.
      {"2026-03-09 14:02:11.123 [info some text] tail", opt(kStamp), L::info, std::nullopt, "some text] tail"},
      {"2026-03-09 14:02:11.123 [warn] dns: slow", opt(kStamp), L::warn, opt("dns"), "slow"},
      // Only white space goes after a leading word; the colon stays.
      {"2026-03-09 14:02:11.123 WARNING: low memory", opt(kStamp), L::warn, std::nullopt, ": low memory"},
      {"2026-03-09 14:02:11.123 debug router> rule 3 matched", opt(kStamp), L::debug, opt("router"), "rule 3 matched"},
      // A level word inside a longer word is none; a target still counts.
      {"2026-03-09 14:02:11.123 engine: INFORMATION only", opt(kStamp), L::unknown, opt("engine"), "INFORMATION only"},
      // A level word further in decides and stays in the message.
      {"2026-03-09 14:02:11.123 tunnel up, error count 0", opt(kStamp), L::error, std::nullopt,
       "tunnel up, error count 0"},
      // Of several words further in, the first wins.
      {"2026-03-09 14:02:11.123 x trace then ERROR", opt(kStamp), L::trace, std::nullopt, "x trace then ERROR"},
      // Colour codes around the level are removed before matching.
      {"2026-03-09 14:02:11.123 \x1b[31mERROR\x1b[0m core::dns: refused", opt(kStamp), L::error, opt("core::dns"),
       "refused"},
      // The core's own stamp stays in the message.
      {"2026-03-09 14:02:11.123 2026-03-09T14:02:11.100Z INFO ok", opt(kStamp), L::info, std::nullopt,
       "2026-03-09T14:02:11.100Z INFO ok"},
      {"2026-03-09T14:02:11.5Z ERROR boom", opt("2026-03-09T14:02:11.5Z"), L::error, std::nullopt, "boom"},
      {"2026/03/09  14:02:11.25 Info hi", opt("2026/03/09  14:02:11.25"), L::info, std::nullopt, "hi"},
      {"no stamp, no level", std::nullopt, L::unknown, std::nullopt, "no stamp, no level"},
      // Nothing behind the bracket form: the raw line is the message.
      {"2026-03-09 14:02:11.123 [ERROR x] ", opt(kStamp), L::error, opt("x"), "2026-03-09 14:02:11.123 [ERROR x] "},
      {"2026-03-09 14:02:11.123 ", opt(kStamp), L::unknown, std::nullopt, "2026-03-09 14:02:11.123 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const LogLine line = LogLine::parse(QString::fromUtf8(c.raw));
    EXPECT_EQ(line.timestamp, c.timestamp);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.target, c.target);
    EXPECT_EQ(line.message, QString::fromUtf8(c.message));
  }
}

TEST(LogLineTest, LevelWordsAndLabels) {
  const struct {
    const char* word;
    L level;
  } cases[] = {{"error", L::error}, {"Warn", L::warn},   {"WARNING", L::warn},  {"info", L::info},
               {"DEBUG", L::debug}, {"tRaCe", L::trace}, {"fatal", L::unknown}, {"", L::unknown}};
  for (const auto& c : cases) EXPECT_EQ(logLineLevelFromWord(QString::fromUtf8(c.word)), c.level) << c.word;
  EXPECT_EQ(logLineLevelLabel(L::warn), "WARN");
  EXPECT_EQ(logLineLevelLabel(L::unknown), "");
}

TEST(LogLineTest, ShortTimeDropsOnlyTheFraction) {
  EXPECT_EQ(LogLine::parse("2026/03/09  14:02:11.250 x").shortTime(), "2026/03/09  14:02:11");
  EXPECT_EQ(LogLine::parse("2026-03-09T14:02:11.5Z x").shortTime(), "2026-03-09T14:02:11Z");
  EXPECT_EQ(LogLine::parse("2026-03-09 14:02:11 x").shortTime(), "2026-03-09 14:02:11");
  EXPECT_EQ(LogLine::parse("x").shortTime(), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::diagnostics
