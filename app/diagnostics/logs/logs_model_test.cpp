/*
 * Tests the log buffer against a fake core and a manual clock: arrival and stamping, the capacity,
 * failing sources, long texts, clearing, and the joining of UI lines. Sources deliver through the
 * event loop, so those tests wait with `runUntil` before they look at the buffer. Tests that need
 * no stream pass an empty source list and call `appendLine` directly.
 */
#include "app/diagnostics/logs/logs_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/diagnostics/logs/log_line.hpp"
#include "app/shell/ui_log.hpp"

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

TEST(LogsModelTest, CoreLinesArriveStampedAndTheNewest1000Stay) {
  FakeCoreApi core;
  for (int i = 0; i < 1001; ++i) core.streamItem(id::init_logging_client, std::string("line ") + std::to_string(i));
  auto clock = std::make_shared<ManualClock>();
  LogsModel model(core.api(), clock, [](const std::string&) {});
  int notifications = 0;
  QObject::connect(&model, &LogsModel::changed, [&] { ++notifications; });
  model.start();
  model.start();  // a second start adds no subscription
  EXPECT_EQ(model.subscriptionCount(), 1u);
  // The wait counts notifications because the buffer's size stops at 1000 and could not tell
  // whether the last text had arrived.
  ASSERT_TRUE(runUntil([&] { return notifications == 1001; }));
  EXPECT_EQ(core.calls(id::init_logging_client), 1);
  EXPECT_EQ(std::get<1>(core.lastArgs<std::string, bridge::LogLevel>(id::init_logging_client)), bridge::LogLevel::info);
  ASSERT_EQ(model.lines().size(), 1000u);
  // The expected stamp is read after the lines arrived, so this relies on the clock standing still
  // meanwhile.
  EXPECT_EQ(model.lines().front(), logTimestamp(clock->now()) + " line 1");
  EXPECT_EQ(model.lines().back(), logTimestamp(clock->now()) + " line 1000");
}

TEST(LogsModelTest, ASourceThatThrowsIsLoggedAndSkipped) {
  FakeCoreApi core;
  core.streamItem(id::init_logging_client, std::string("kept"));
  std::vector<std::string> logs;
  // The throwing source comes first: the second is reached only if `start()` goes on after the
  // exception.
  LogsModel model({[]() -> bridge::Stream<std::string> { throw std::runtime_error("no stream"); },
                   [&] { return core.api().initLoggingClient(bridge::LogLevel::info); }},
                  std::make_shared<ManualClock>(), [&](const std::string& l) { logs.push_back(l); });
  model.start();
  ASSERT_TRUE(runUntil([&] { return model.lines().size() == 1; }));
  // A single entry also shows that the working source reported no failure.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "LogsModel: a log source failed: no stream");
}

TEST(LogsModelTest, AStreamErrorIsLogged) {
  FakeCoreApi core;
  // Here opening succeeds and the failure comes through the stream, so it takes the error handler
  // of `listen` and not the catch block of `start()`.
  core.streamError(id::init_logging_client, "sink gone");
  std::vector<std::string> logs;
  LogsModel model(core.api(), std::make_shared<ManualClock>(), [&](const std::string& l) { logs.push_back(l); });
  model.start();
  ASSERT_TRUE(runUntil([&] { return !logs.empty(); }));
  EXPECT_EQ(logs[0], "LogsModel: a log source failed: sink gone");
}

TEST(LogsModelTest, After5000LinesTheBufferHoldsTheNewest1000) {
  LogsModel model(std::vector<LogsModel::Source>{}, std::make_shared<ManualClock>(), [](const std::string&) {});
  for (int i = 1; i <= 5000; ++i) model.appendLine("line " + std::to_string(i));
  ASSERT_EQ(model.lines().size(), LogsModel::kCapacity);
  EXPECT_TRUE(model.lines().front().ends_with(" line 4001"));
  EXPECT_TRUE(model.lines().back().ends_with(" line 5000"));
  const auto tail = model.lastLines(300);
  ASSERT_EQ(tail.size(), 300u);
  EXPECT_TRUE(tail.front().ends_with(" line 4701"));
  EXPECT_EQ(tail.back(), model.lines().back());
  // Asking for more than the buffer holds gives the whole buffer.
  EXPECT_EQ(model.lastLines(5000).size(), 1000u);
}

TEST(LogsModelTest, AnEmptyTextIsTheStampAndOneSpaceAndMidnightTurnsTheDate) {
  // `logTimestamp` writes local time, so the zone is fixed before a date is compared with a
  // literal.
  setenv("TZ", "UTC", 1);
  tzset();
  // Ten milliseconds before midnight; the advance of 15 lands 5 milliseconds into the next day and
  // year.
  auto clock = std::make_shared<ManualClock>(common::Clock::TimePoint(std::chrono::milliseconds(1767225599990)));
  LogsModel model(std::vector<LogsModel::Source>{}, clock, [](const std::string&) {});
  model.appendLine("");
  clock->advance(std::chrono::milliseconds(15));
  model.appendLine("after");
  ASSERT_EQ(model.lines().size(), 2u);
  // The space after the stamp stays although no text follows it.
  EXPECT_EQ(model.lines()[0], "2025-12-31 23:59:59.990 ");
  EXPECT_EQ(model.lines()[1], "2026-01-01 00:00:00.005 after");
  EXPECT_EQ(model.text(), QString::fromStdString(model.lines()[0] + "\n" + model.lines()[1]));
}

TEST(LogsModelTest, ClearEmptiesAndNotifies) {
  LogsModel model(std::vector<LogsModel::Source>{}, std::make_shared<ManualClock>(), [](const std::string&) {});
  model.appendLine("a");
  int notifications = 0;
  // Connected after the first line was stored, so the one notification counted below belongs to
  // `clear()`.
  QObject::connect(&model, &LogsModel::changed, [&] { ++notifications; });
  model.clear();
  EXPECT_TRUE(model.lines().empty());
  EXPECT_EQ(model.text(), QString());
  EXPECT_EQ(notifications, 1);
  // Storing goes on as before after the buffer was emptied.
  model.appendLine("b");
  EXPECT_EQ(model.lines().size(), 1u);
}

// A core line of any length reaches the parsers of the viewer, the report
// and the scrubber only cut, and never in the middle of a character.
TEST(LogsModelTest, LongTextsAreCutOnACharacterBoundary) {
  LogsModel model(std::vector<LogsModel::Source>{}, std::make_shared<ManualClock>(), [](const std::string&) {});
  // Used here for its length alone, to tell the stamp from the stored text.
  const std::string stamp = logTimestamp(ManualClock().now()) + " ";
  const struct {
    std::string text;
    std::size_t kept;
  } cases[] = {
      {std::string(LogsModel::kMaxTextBytes, 'a'), LogsModel::kMaxTextBytes},
      {std::string(LogsModel::kMaxTextBytes + 1, 'a'), LogsModel::kMaxTextBytes},
      {std::string(1 << 20, 'a'), LogsModel::kMaxTextBytes},
      // "é" (2 bytes) across the limit: cut before it.
      {std::string(LogsModel::kMaxTextBytes - 1, 'a') + "\xC3\xA9tail", LogsModel::kMaxTextBytes - 1},
      // "€" (3 bytes) ending exactly at the limit: kept.
      {std::string(LogsModel::kMaxTextBytes - 3, 'a') + "\xE2\x82\xACtail", LogsModel::kMaxTextBytes},
      // "😀" (4 bytes) starting 2 bytes before the limit: cut before it.
      {std::string(LogsModel::kMaxTextBytes - 2, 'a') + "\xF0\x9F\x98\x80", LogsModel::kMaxTextBytes - 2},
  };
  for (const auto& c : cases) {
    model.appendLine(c.text);
    const std::string& stored = model.lines().back();
    EXPECT_EQ(stored.size(), stamp.size() + c.kept);
    // Compared with the input's own prefix, so a cut at the right length but with altered bytes
    // would fail too.
    EXPECT_EQ(stored.substr(stamp.size()), c.text.substr(0, c.kept));
    // Half a character would become a replacement character in the `QString`, and the bytes coming
    // back would differ from those stored.
    EXPECT_TRUE(QString::fromStdString(stored).toUtf8().toStdString() == stored);
  }
}

// The UI's own lines join the core's once the model follows the UI log:
// as INFO lines of the target "ui", in order with the core's, also from
// another thread and from a listener of the model itself; a model that went
// takes none.
TEST(LogsModelTest, TheUisOwnLinesJoinTheCoresOnceFollowed) {
  FakeCoreApi core;
  core.streamItem(id::init_logging_client, std::string("[INFO vexo_wg_core::api] core line"));
  auto model = std::make_unique<LogsModel>(core.api(), std::make_shared<ManualClock>(), [](const std::string&) {});
  // No sink of the model exists yet, so this line must be missing from the four expected below.
  shell::uiLog(QStringLiteral("before following"));
  model->start();
  // The core's line has to be stored before the UI lines are written, since the test compares the
  // order.
  ASSERT_TRUE(runUntil([&] { return model->sourceLineArrived(); }));
  model->followUiLog();
  model->followUiLog();  // one sink
  int echoes = 0;
  QObject::connect(model.get(), &LogsModel::changed, [&] {
    // Only the first notification writes a line; answering each one would make new lines without
    // end.
    if (echoes++ == 0) shell::uiLog(QStringLiteral("written by a listener"));
  });
  // Written on the model's thread while nothing is being stored, so it is in the buffer at once.
  // The listener's line, written during that append, is queued.
  shell::uiLog(QStringLiteral("[ActiveZaviraController] the tunnel stopped answering (unknown)"));
  // Joined before the event loop runs again, so this line is queued behind the listener's and the
  // order of the last two is fixed.
  std::thread([] { shell::uiLog(QStringLiteral("from a worker")); }).join();
  ASSERT_TRUE(runUntil([&] { return model->lines().size() == 4; }));
  std::vector<std::string> texts;
  for (const auto& line : model->lines()) texts.push_back(line.substr(logTimestamp(ManualClock().now()).size() + 1));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"[INFO vexo_wg_core::api] core line",
                                      "[INFO ui] [ActiveZaviraController] the tunnel stopped answering (unknown)",
                                      "[INFO ui] written by a listener", "[INFO ui] from a worker"}));
  // The prefix the model puts before UI lines must be one that the viewer's parser understands.
  const LogLine parsed = LogLine::parse(QString::fromStdString(model->lines()[1]));
  EXPECT_EQ(parsed.level, LogLineLevel::info);
  EXPECT_EQ(parsed.target, std::optional<QString>(QStringLiteral("ui")));
  // The destructor takes the sink away; the two lines after it would otherwise reach a model that
  // no longer exists.
  model.reset();
  shell::uiLog(QStringLiteral("after the model went"));
  std::thread([] { shell::uiLog(QStringLiteral("late worker")); }).join();
  // Runs whatever was still queued, so that a late call to the deleted model would show within
  // this test.
  testing::runPending();
}

TEST(LogsModelTest, TimestampsArePaddedLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Month, day, hour, minute and second have one digit each and the milliseconds two, so every
  // padded field is checked.
  const auto at = common::Clock::TimePoint(std::chrono::milliseconds(1767603787042));  // 2026-01-05 09:03:07.042
  EXPECT_EQ(logTimestamp(at), "2026-01-05 09:03:07.042");
}

}  // namespace
}  // namespace vexo::app::diagnostics
