#include "app/diagnostics/scrub/log_times.hpp"

#include <gtest/gtest.h>

namespace vexo::app::diagnostics {
namespace {

QString times_text(const char* s) { return QString::fromUtf8(s); }

TEST(RelativeLogTimes, StampsBecomeDistancesToTheLastStampedLine) {
  const QStringList lines{
      times_text("2025-03-01 12:27:38.000 [INFO] start at 12:27:38"),
      times_text("continued without a stamp 01:02:03.456"),
      times_text("2025-03-01 12:30:45.250 [WARN] late"),
      times_text("2025-03-01 15:00:00.000 the clock went back"),
      times_text("2025-02-30 12:30:45.250 no such day"),
      times_text("2025-03-01 14:45:00.250 [ERROR] last"),
      times_text("trailing, no stamp"),
  };
  const QStringList expected{
      times_text("-137:22.250 [INFO] start at <t>"),
      times_text("continued without a stamp <t>"),
      times_text("-134:15.000 [WARN] late"),
      times_text("-14:59.750 the clock went back"),
      times_text("2025-02-30 <t> no such day"),
      times_text("-00:00.000 [ERROR] last"),
      times_text("trailing, no stamp"),
  };
  EXPECT_EQ(relativeLogTimes(lines), expected);
}

TEST(RelativeLogTimes, WithoutAStampedLineOnlyClockTimesChange) {
  EXPECT_EQ(relativeLogTimes({times_text("at 12:30:45 and 1:2:3"), times_text("")}),
            (QStringList{times_text("at <t> and 1:2:3"), times_text("")}));
  EXPECT_EQ(relativeLogTimes({}), QStringList{});
}

TEST(RelativeLogTimes, DistancesInMinutesSecondsAndMilliseconds) {
  const QStringList out = relativeLogTimes(
      {times_text("2025-03-01 12:27:38.000 a"), times_text("2025-03-01 12:30:45.250 b")});
  EXPECT_EQ(out.front(), times_text("-03:07.250 a"));
}

TEST(UtcDayStamp, TheUtcDate) {
  EXPECT_EQ(utcDayStamp(QDateTime(QDate(2025, 3, 1), QTime(23, 30), Qt::OffsetFromUTC, -3600)),
            times_text("2025-03-02"));
  EXPECT_EQ(utcDayStamp(QDateTime(QDate(2025, 12, 31), QTime(0, 5), Qt::UTC)), times_text("2025-12-31"));
}

}  // namespace
}  // namespace vexo::app::diagnostics
