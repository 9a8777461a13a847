/*
 * Runs LogsModel against a fake core whose log stream is filled, or made to fail, before start()
 * is called. Because delivery goes through the Qt event loop, the tests spin it with runUntil
 * until the awaited count or line is there and only then check the kept lines and the recorded
 * sink output. The last test needs no model and checks the time stamp alone.
 */
#include "app/shell/logs_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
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
  // The line that is later dropped notifies too, so the count reaches 1001 while 1000 lines stay.
  ASSERT_TRUE(runUntil([&] { return notifications == 1001; }));
  EXPECT_EQ(core.calls(id::init_logging_client), 1);
  EXPECT_EQ(std::get<1>(core.lastArgs<std::string, bridge::LogLevel>(id::init_logging_client)), bridge::LogLevel::info);
  ASSERT_EQ(model.lines().size(), 1000u);
  // Nothing here advances the manual clock, so now() still gives the stamp the lines got on
  // arrival.
  EXPECT_EQ(model.lines().front(), logTimestamp(clock->now()) + " line 1");
  EXPECT_EQ(model.lines().back(), logTimestamp(clock->now()) + " line 1000");
}

TEST(LogsModelTest, ASourceThatThrowsIsLoggedAndSkipped) {
  FakeCoreApi core;
  core.streamItem(id::init_logging_client, std::string("kept"));
  std::vector<std::string> logs;
  // The throwing source stands first, so the kept line proves that start() went on to the second.
  LogsModel model({[]() -> bridge::Stream<std::string> { throw std::runtime_error("no stream"); },
                   [&] { return core.api().initLoggingClient(bridge::LogLevel::info); }},
                  std::make_shared<ManualClock>(), [&](const std::string& l) { logs.push_back(l); });
  model.start();
  ASSERT_TRUE(runUntil([&] { return model.lines().size() == 1; }));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "LogsModel: a log source failed: no stream");
}

TEST(LogsModelTest, AStreamErrorIsLogged) {
  FakeCoreApi core;
  core.streamError(id::init_logging_client, "sink gone");
  std::vector<std::string> logs;
  LogsModel model(core.api(), std::make_shared<ManualClock>(), [&](const std::string& l) { logs.push_back(l); });
  model.start();
  ASSERT_TRUE(runUntil([&] { return !logs.empty(); }));
  EXPECT_EQ(logs[0], "LogsModel: a log source failed: sink gone");
}

TEST(LogsModelTest, TimestampsArePaddedLocalTime) {
  // The stamp is in local time, so the zone is fixed first; tzset() makes the C library take up
  // the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto at = common::Clock::TimePoint(std::chrono::milliseconds(1767603787042));  // 2026-01-05 09:03:07.042
  EXPECT_EQ(logTimestamp(at), "2026-01-05 09:03:07.042");
}

}  // namespace
}  // namespace vexo::app::shell
