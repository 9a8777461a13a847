/*
 * Runs ErrorSampler against a scratch queue on disk, a clock the tests hold and a log of 400
 * numbered lines, then reads the queue back to see what was stored. The fixture owns the state
 * that samplers share: the switch, the id counter, the log and the queue. Samplers are made on
 * demand and capture the fixture, so one built later carries on with the same counter and queue.
 * The tests cover the stored fields, the scrubbing, the queue's limit and the statistics switch.
 */
#include "app/diagnostics/report/error_sampler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/diagnostics/logs/logs_model.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::app::diagnostics {
namespace {

using app::testing::ManualClock;

// Waits until the future is ready, then takes its value or rethrows its failure into the test. The
// check is an EXPECT because gtest's ASSERT macros return void and cannot stand in a function
// returning T. A temporary sampler in the argument lives until this call returns, so it outlasts
// its coroutine.
template <class T>
T settledSample(bridge::Future<T> future) {
  EXPECT_TRUE(app::testing::runUntil([&] { return future.ready(); }));
  if constexpr (!std::is_void_v<T>) return future.get();
  else future.get();
}

class ErrorSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::ensureQtApp();
    // 400 lines are more than the 300 a sample takes, so the cut shows: #1 to #100 must be
    // missing.
    for (int i = 1; i <= 400; ++i) logs->appendLine("dial 203.0.113.7 failed at 10:00:00 #" + std::to_string(i));
  }
  // The lambdas capture the fixture and read it at call time, so a test may flip `on` before or
  // after making a sampler. The sender may be null because no test here flushes.
  ErrorSampler sampler() {
    return ErrorSampler({.statisticsEnabled = [this] { return on; },
                         .lastLogLines = [this](std::size_t count) { return logs->lastLines(count); },
                         .redactionTargets =
                             [] {
                               bridge::Promise<std::vector<bridge::RedactionTarget>> done;
                               // The name that the scrubbing test later puts in a log line and
                               // expects to be gone.
                               done.set_value(std::vector<bridge::RedactionTarget>{{"Home NL", "name"}});
                               return done.future();
                             },
                         .appInfo =
                             [] {
                               return reportAppInfo(ReportBuild{"1.4.0", "1.0.8.14", "beta", "10", true});
                             },
                         .configInfo = [] { return reportConfigInfo(bridge::AppState{}); },
                         .queue = queue,
                         .sender = nullptr,
                         .clock = clock,
                         .newId = [this] { return "s-" + std::to_string(++ids); }});
  }
  std::vector<QueueItem> stored() { return settledSample(queue.readAll()); }

  // Members are built in this order and destroyed in reverse: the queue opens inside `dir` and the
  // log takes `clock`, so both of those must be declared first.
  engine::test_support::ScratchDir dir{"error-sampler"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<LogsModel> logs = std::make_shared<LogsModel>(std::vector<LogsModel::Source>{}, clock,
                                                                [](const std::string&) {});
  tunnels::DiagnosticsQueue queue = tunnels::DiagnosticsQueue::open(dir.path(), tunnels::kErrorSampleQueueName);
  bool on = true;
  int ids = 0;
};

TEST_F(ErrorSamplerTest, ASampleCarriesTheNewest300LinesRelativeAndStrictlyScrubbed) {
  const ErrorKey key{"0123456789abcdef", "connect", "ConnectFailed", "dial <ip> failed"};
  StatisticsJson shape = StatisticsJson::object();
  shape["protocol"] = "vless";
  settledSample(sampler().sample("wifi", shape, key));
  const std::vector<QueueItem> items = stored();
  ASSERT_EQ(items.size(), 1u);
  const QueueItem& sample = items[0];
  std::vector<std::string> keys;
  // Walks the object in its stored order, so the comparison below fails on a moved key as well as
  // on a missing or extra one.
  for (const auto& [name, value] : sample.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"sampleId", "day", "signature", "source", "errorClass", "message", "app",
                                            "config", "shape", "network", "lastSwitchAgoBucket", "logs",
                                            "redactedCount", "droppedLines", "_queuedAt"}));
  EXPECT_EQ(sample["sampleId"], "s-1");
  EXPECT_EQ(sample["day"], "2026-01-01");
  // The names cross over here: the key's hash-like `key` is stored as "signature", and its
  // readable `signature` as "message".
  EXPECT_EQ(sample["signature"], key.key);
  EXPECT_EQ(sample["message"], key.signature);
  EXPECT_EQ(sample["shape"]["protocol"], "vless");
  EXPECT_EQ(sample["network"], "wifi");
  EXPECT_TRUE(sample["lastSwitchAgoBucket"].is_null());
  // The same instant as the day above: 1767225600 seconds is 2026-01-01 00:00:00 UTC, where the
  // untouched manual clock stands.
  EXPECT_EQ(sample["_queuedAt"], 1767225600);
  const QStringList lines = QString::fromStdString(sample["logs"].get<std::string>()).split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 300);
  // Distances instead of wall-clock stamps, no clock times, no addresses.
  EXPECT_EQ(lines.front(), QStringLiteral("-00:00.000 dial <ip> failed at <t> #101"));
  EXPECT_EQ(lines.back(), QStringLiteral("-00:00.000 dial <ip> failed at <t> #400"));
}

// A subscription address with its token in the path, and a tunnel's name:
// neither reaches the sample.
TEST_F(ErrorSamplerTest, WebAddressesAndNamedTextsNeverReachTheSample) {
  logs->appendLine("fetch https://sub.example.com/api/v1/client/QmX7Kp2wRt?flag=1 failed for Home NL");
  settledSample(sampler().sample("wifi", std::nullopt, ErrorKey{"k", "connect", "C", "m"}));
  const std::vector<QueueItem> items = stored();
  ASSERT_EQ(items.size(), 1u);
  const std::string text = items[0]["logs"].get<std::string>();
  // Only the newest line matters here. Without a newline rfind gives npos, and npos + 1 wraps to
  // 0, so the whole text would be taken.
  const std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last.find("QmX7Kp2wRt"), std::string::npos) << last;
  EXPECT_EQ(last.find("sub.example.com"), std::string::npos) << last;
  EXPECT_EQ(last.find("Home NL"), std::string::npos) << last;
  EXPECT_NE(last.find("<url>"), std::string::npos) << last;
  EXPECT_FALSE(items[0]["config"].contains("lanProxyPassword"));
}

TEST_F(ErrorSamplerTest, TheQueueKeepsTheNewestTenAndTheLatestHidesItsQueueTime) {
  const ErrorSampler s = sampler();
  // Each sample settles before the next starts, which fixes the order of ids and queue entries.
  // Eleven samples make s-1 to s-11; the limit of ten drops s-1, so s-2 is at the front.
  for (int i = 0; i < 11; ++i) settledSample(s.sample("wifi", std::nullopt, ErrorKey{"k", "connect", "C", "m"}));
  const std::vector<QueueItem> items = stored();
  ASSERT_EQ(items.size(), kErrorSampleQueueLimit);
  EXPECT_EQ(items.front()["sampleId"], "s-2");
  EXPECT_EQ(items.back()["sampleId"], "s-11");
  // The statistics view shows the newest.
  const std::optional<QueueItem> latest = settledSample(s.latestErrorSample());
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["sampleId"], "s-11");
  EXPECT_FALSE(latest->contains("_queuedAt"));
  settledSample(s.clearQueue());
  EXPECT_FALSE(settledSample(s.latestErrorSample()));
}

TEST_F(ErrorSamplerTest, NothingIsSampledWhileStatisticsAreOff) {
  on = false;
  settledSample(sampler().sample("wifi", std::nullopt, ErrorKey{"k", "connect", "C", "m"}));
  EXPECT_TRUE(stored().empty());
  // The counter still at 0 shows that no id was asked for, so the switch stops the work before a
  // sample is put together, not just before it is queued.
  EXPECT_EQ(ids, 0);
}

}  // namespace
}  // namespace vexo::app::diagnostics
