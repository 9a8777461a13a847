// The uploads against a real HTTPS endpoint on loopback (ReportSink): what
// arrives is what was queued, the size limit holds to the byte, and with
// statistics off nothing leaves.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/problem_report.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/report/report_sink_test_support.hpp"
#include "app/diagnostics/report/statistics_uploader.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

using app::testing::ManualClock;
using report_test_support::ReportSink;
using tunnels::DeliveryResult;
using tunnels::DiagnosticsQueue;
namespace ts = engine::test_support;

// Sent as the x-ingest-key header and searched for in the log lines by TearDown, so it has to be a
// text that no log line would hold by chance.
constexpr char kKey[] = "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk";

// Runs the event loop until the future is ready; the sink lives on the same thread and could not
// answer if this blocked. The void branch calls get() too, so that a stored failure is thrown and
// not lost.
template <class T>
T settled(bridge::Future<T> future) {
  EXPECT_TRUE(app::testing::runUntil([&] { return future.ready(); }));
  if constexpr (!std::is_void_v<T>) return future.get();
  else future.get();
}

// Joins a real ReportSender to a ReportSink, with a scratch directory for the certificates and
// queues. The uploaders read `statisticsOn` through a lambda at each call, so a test can switch it
// at any time.
class ReportUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::ensureQtApp();
    // Without certificates the tests are skipped and do not fail. The skip leaves SetUp here, so
    // `clock` and `sender` stay null, and TearDown then sees no log lines.
    if (const auto why = sink.start(dir.path() / "tls")) GTEST_SKIP() << *why;
    clock = std::make_shared<ManualClock>();
    tunnels::ReportSenderSettings settings{sink.endpoint(), kKey, sink.ca()};
    // The post function is left empty, so the sender makes its own HTTPS request, which is what
    // reaches the sink.
    sender = std::make_shared<tunnels::ReportSender>(settings, clock, tunnels::PostJsonFn{},
                                                     [this](const std::string& line) { logs.push_back(line); });
  }
  // Runs after each test: whatever was logged through `logs`, on success or failure, must not
  // contain the key.
  void TearDown() override {
    for (const auto& line : logs) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  DiagnosticsQueue queue(const std::string& name) { return DiagnosticsQueue::open(dir.path(), name); }
  std::vector<QueueItem> stored(const DiagnosticsQueue& q) { return settled(q.readAll()); }
  // The "report" of the request's envelope.
  static QueueItem reportOf(const report_test_support::SinkRequest& request) {
    return QueueItem::parse(request.body.toStdString()).at("report");
  }
  std::int64_t nowSeconds() const { return queuedAtSeconds(clock->now()); }

  // Declared first and so destroyed last, after the sink and the sender whose files lie in it.
  ts::ScratchDir dir{"report-upload"};
  ReportSink sink;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<tunnels::ReportSender> sender;
  std::vector<std::string> logs;
  bool statisticsOn = true;
};

// "_queuedAt" is the queue's own note of when the record was stored. It must not reach the
// endpoint, so tests erase it before they compare.
QueueItem dayRecord(const std::string& id, std::int64_t queuedAt) {
  QueueItem record = QueueItem::object();
  record["recordId"] = id;
  record["periodDay"] = "2025-12-31";
  record["app"] = reportAppInfo(ReportBuild{"1.2.3", "1.0.8.14", "beta", "10.0.22631", true});
  record["crashes"] = 1;
  record["_queuedAt"] = queuedAt;
  return record;
}

TEST_F(ReportUploadTest, DayRecordsAndSamplesArriveAsQueuedWithTheEnvelopeAndHeaders) {
  const DiagnosticsQueue days = queue(tunnels::kTelemetryQueueName);
  settled(days.writeAll({dayRecord("day-1", nowSeconds() - 60), dayRecord("day-2", nowSeconds() - 30)}));
  const StatisticsUploader uploader(
      {.queue = days, .sender = sender, .statisticsEnabled = [this] { return statisticsOn; }});
  // flush() gives the number of records delivered.
  EXPECT_EQ(settled(uploader.flush()), 2);

  const DiagnosticsQueue samples = queue(tunnels::kErrorSampleQueueName);
  int ids = 0;
  const ErrorSampler sampler(
      {.statisticsEnabled = [this] { return statisticsOn; },
       .lastLogLines = [](std::size_t) { return std::vector<std::string>{"2026-01-01 00:00:01.000 dial failed"}; },
       .appInfo =
           [] {
             return reportAppInfo(ReportBuild{"1.2.3", "7", "beta", "10", true});
           },
       .configInfo = [] { return reportConfigInfo(bridge::AppState{}); },
       .queue = samples,
       .sender = sender,
       .clock = clock,
       .newId = [&ids] { return "sample-" + std::to_string(++ids); }});
  settled(sampler.sample("wifi", std::nullopt, ErrorKey{"00ff00ff00ff00ff", "connect", "ConnectFailed", "dial <n>"}));
  // Read before the flush, which removes delivered samples; this copy is what the request is
  // compared with below.
  const std::vector<QueueItem> queuedSamples = stored(samples);
  ASSERT_EQ(queuedSamples.size(), 1u);
  EXPECT_EQ(settled(sampler.flush()), 1);

  ASSERT_EQ(sink.requests().size(), 3u);
  // The time 0 does not matter, since "_queuedAt" is erased from each expected record before the
  // comparison.
  const std::vector<QueueItem> expected{dayRecord("day-1", 0), dayRecord("day-2", 0), queuedSamples[0]};
  const char* kinds[] = {"telemetry", "telemetry", "error_sample"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& request = sink.requests()[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/report");
    EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.headers.at("x-ingest-key"), kKey);
    const QueueItem envelope = QueueItem::parse(request.body.toStdString());
    std::vector<std::string> keys;
    // items() runs in the text's own key order, so this checks the order of the envelope's keys as
    // well as their names.
    for (const auto& [key, value] : envelope.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "kind", "sent_at", "report"}));
    EXPECT_EQ(envelope["kind"], kinds[i]);
    QueueItem want = expected[i];
    want.erase("_queuedAt");
    // Comparing the dumps also demands the same key order inside the report.
    EXPECT_EQ(envelope["report"].dump(), want.dump()) << i;
  }
  EXPECT_TRUE(stored(days).empty());
  EXPECT_TRUE(stored(samples).empty());
}

TEST_F(ReportUploadTest, StatisticsOffNothingArrivesAndBothQueuesEmpty) {
  const DiagnosticsQueue days = queue(tunnels::kTelemetryQueueName);
  const DiagnosticsQueue samples = queue(tunnels::kErrorSampleQueueName);
  settled(days.writeAll({dayRecord("day-1", nowSeconds())}));
  QueueItem sample = QueueItem::object();
  sample["sampleId"] = "s-1";
  settled(samples.writeAll({sample}));
  // Switched off only after both queues were filled, so the flushes have something to discard.
  statisticsOn = false;
  const StatisticsUploader uploader(
      {.queue = days, .sender = sender, .statisticsEnabled = [this] { return statisticsOn; }});
  // The log, clock, id and record sources are left out: with statistics off neither flush() nor
  // sample() needs them.
  const ErrorSampler sampler(
      {.statisticsEnabled = [this] { return statisticsOn; }, .queue = samples, .sender = sender});
  // The 0 counts deliveries; the stored records are dropped all the same, as the last two checks
  // show.
  EXPECT_EQ(settled(uploader.flush()), 0);
  EXPECT_EQ(settled(sampler.flush()), 0);
  // A new error while off takes no sample either.
  settled(sampler.sample("wifi", std::nullopt, ErrorKey{"1", "connect", "ConnectFailed", "x"}));
  EXPECT_TRUE(sink.requests().empty());
  EXPECT_TRUE(stored(days).empty());
  EXPECT_TRUE(stored(samples).empty());
}

// A problem report whose envelope is `bytes` long.
QueueItem reportOfEnvelopeSize(std::size_t bytes, common::Clock::TimePoint sentAt) {
  ProblemReport report;
  report.reportId = "0b9e7f4c-6a0e-4d0f-9d6e-2f1c3b4a5d6e";
  report.createdAt = "2026-01-01T00:00:00.000Z";
  QueueItem json = report.toJson();
  // `sentAt` has to be the time the sender will use, since it is part of the envelope whose bytes
  // are counted.
  const std::size_t bare = tunnels::reportEnvelope(json, tunnels::kKindProblemReport, sentAt).size();
  // Each 'n' takes one byte in JSON, without escapes. If the bare envelope had 500 bytes, 261644
  // of them would reach 262144. The subtraction is unsigned, so `bytes` must not be below `bare`;
  // the check after it confirms the sum.
  json["userNote"] = std::string(bytes - bare, 'n');
  EXPECT_EQ(tunnels::reportEnvelope(json, tunnels::kKindProblemReport, sentAt).size(), bytes);
  return json;
}

TEST_F(ReportUploadTest, AReportOfExactlyTheLimitIsSentOneByteMoreIsTooLargeAndNotQueued) {
  const DiagnosticsQueue reports = queue(tunnels::kProblemReportQueueName);
  // 262144 bytes, or 256 KiB, is the last size that passes. The size is that of the whole
  // envelope, not of the report inside it.
  const auto exact = settled(sendProblemReport(sender, reports, reportOfEnvelopeSize(262144, clock->now())));
  EXPECT_EQ(exact.result, DeliveryResult::delivered);
  ASSERT_EQ(sink.requests().size(), 1u);
  EXPECT_EQ(sink.requests()[0].body.size(), 262144);
  const auto over = settled(sendProblemReport(sender, reports, reportOfEnvelopeSize(262145, clock->now())));
  EXPECT_EQ(over.result, DeliveryResult::tooLarge);
  // Still one request: the larger report was refused before anything was posted.
  EXPECT_EQ(sink.requests().size(), 1u);
  // Neither report is left behind: the first was delivered, and the second would be too large on
  // every later try as well.
  EXPECT_TRUE(stored(reports).empty());
}

TEST_F(ReportUploadTest, AQueuedReportGoesOutOnTheNextNetworkChangeAndAFailureKeepsTheRest) {
  const DiagnosticsQueue reports = queue(tunnels::kProblemReportQueueName);
  // The 503 makes the first send fail in a way worth repeating, which is what puts the report into
  // the queue.
  sink.script({503});
  ProblemReport first;
  first.reportId = "r-1";
  const auto queued = settled(sendProblemReport(sender, reports, first.toJson()));
  EXPECT_EQ(queued.result, DeliveryResult::retryable);
  EXPECT_FALSE(queued.error) << "a status is no thrown reason";
  ProblemReport second;
  second.reportId = "r-2";
  // Put into the queue directly, with no attempt to send it, so the sink has seen one request so
  // far.
  settled(reports.append(second.toJson()));
  ASSERT_EQ(stored(reports).size(), 2u);

  ProblemReportUploads uploads(reports, sender, [this](const std::string& line) { logs.push_back(line); });
  // The first goes, the second meets a 500 and waits for the next change.
  sink.script({200, 500});
  uploads.networkChanged();
  // Three requests: the 503 from before, then "r-1" with 200 and "r-2" with 500.
  ASSERT_TRUE(app::testing::runUntil([&] { return sink.requests().size() == 3; }));
  // The sink stores a request before it answers, so the queue may still hold "r-1" at this point;
  // its removal has to be waited for separately.
  ASSERT_TRUE(app::testing::runUntil([&] { return stored(reports).size() == 1; }));
  EXPECT_EQ(stored(reports)[0]["reportId"], "r-2");
  EXPECT_EQ(reportOf(sink.requests()[1])["reportId"], "r-1");
  // The script is used up, so the sink answers 204 and "r-2" leaves the queue with the fourth
  // request.
  uploads.networkChanged();
  ASSERT_TRUE(app::testing::runUntil([&] { return stored(reports).empty(); }));
  EXPECT_EQ(sink.requests().size(), 4u);
}

TEST_F(ReportUploadTest, AnEntryWithoutAnIdEndsTheReportFlush) {
  const DiagnosticsQueue reports = queue(tunnels::kProblemReportQueueName);
  QueueItem noId = QueueItem::object();
  noId["userNote"] = "?";
  ProblemReport after;
  after.reportId = "r-after";
  // The entry without an id comes first, so the good one behind it shows whether the flush goes
  // past it.
  settled(reports.writeAll({noId, after.toJson()}));
  ProblemReportUploads uploads(reports, sender);
  // The flush stops at that entry: nothing is delivered, and both entries stay in the queue in
  // place of being dropped.
  EXPECT_EQ(settled(uploads.flush()), 0);
  EXPECT_TRUE(sink.requests().empty());
  EXPECT_EQ(stored(reports).size(), 2u);
}

TEST_F(ReportUploadTest, AQueuedDayWithTwentyFiveShapesArrivesAsTwentyOneRows) {
  const DiagnosticsQueue days = queue(tunnels::kTelemetryQueueName);
  const StatisticsUploader uploader(
      {.queue = days,
       .sender = sender,
       .statisticsEnabled = [this] { return statisticsOn; },
       .dayAppInfo =
           [] {
             bridge::Promise<QueueItem> done;
             // The system language "iw" is to arrive as "other" and the region " de " as "DE",
             // which the checks on the received report follow through to the endpoint.
             done.set_value(dayRecordAppInfo(reportAppInfo(ReportBuild{"1.4.0", "7", "beta", "10", true}),
                                             DayRecordLocale{"en", false, "iw", " de "}));
             return done.future();
           },
       .clock = clock,
       .newId = [] { return std::string("day-25"); }});
  DayStatistics day("2025-12-31");
  // Gives 25 different protocols, "p1" with 99 attempts down to "p25" with 75, more than a day's
  // record keeps as rows of their own.
  for (int i = 1; i <= 25; ++i)
    day.shape(StatisticsShape{std::string("p").append(std::to_string(i)), "", "", ""}).manualAttempts = 100 - i;
  // An empty day is not queued at all.
  settled(uploader.enqueueDay(DayStatistics("2025-12-30")));
  EXPECT_TRUE(stored(days).empty());
  settled(uploader.enqueueDay(day));
  const std::vector<QueueItem> queued = stored(days);
  ASSERT_EQ(queued.size(), 1u);
  // The uploader stamps the record with the clock's time when it is queued, not with the day it
  // describes.
  EXPECT_EQ(queued[0]["_queuedAt"], nowSeconds());
  EXPECT_EQ(settled(uploader.flush()), 1);
  ASSERT_EQ(sink.requests().size(), 1u);
  const QueueItem report = reportOf(sink.requests()[0]);
  QueueItem want = queued[0];
  want.erase("_queuedAt");
  // What was sent equals what was stored, so the shapes are already folded when the day is queued
  // and not at the upload.
  EXPECT_EQ(report.dump(), want.dump());
  EXPECT_EQ(report["recordId"], "day-25");
  EXPECT_EQ(report["app"]["language"], "en");
  EXPECT_EQ(report["app"]["systemLanguage"], "other");
  EXPECT_EQ(report["app"]["country"], "DE");
  // Twenty rows of their own and, in last place, one named "other" for the rest.
  ASSERT_EQ(report["shapes"].size(), 21u);
  EXPECT_EQ(report["shapes"][20]["protocol"], "other");
}

// Needs no sink and so no fixture. It reads the settings as built, so it holds only where neither
// the build nor the environment sets a host or key.
TEST(ReportEndpointSettings, NothingIsBuiltInSoNothingIsPostedAndItemsStay) {
  app::testing::ensureQtApp();
  const tunnels::ReportSenderSettings built = buildReportSenderSettings();
  EXPECT_EQ(built.endpoint, "");
  EXPECT_EQ(built.ingestKey, "");
  EXPECT_EQ(reportEndpointOfHost("reports.example"), "https://reports.example/v1/report");
  ts::ScratchDir dir("report-unset");
  int posts = 0;
  auto sender = std::make_shared<tunnels::ReportSender>(
      built, std::make_shared<ManualClock>(),
      [&posts](const QUrl&, const std::vector<tunnels::PostHeader>&, const QByteArray&) {
        // A call would count and then fail. As a failed post could also end as retryable, it is
        // the count of 0 that shows no post was tried.
        ++posts;
        return bridge::Future<int>::failure(std::make_exception_ptr(std::runtime_error("posted")));
      },
      [](const std::string&) {});
  const DiagnosticsQueue reports = DiagnosticsQueue::open(dir.path());
  ProblemReport report;
  report.reportId = "r-1";
  const auto sent = settled(sendProblemReport(sender, reports, report.toJson()));
  EXPECT_EQ(sent.result, DeliveryResult::retryable);
  EXPECT_EQ(posts, 0);
  // Without an endpoint the report counts as not yet sent: it stays in the queue and is not lost.
  EXPECT_EQ(settled(reports.readAll()).size(), 1u);
}

}  // namespace
}  // namespace vexo::app::diagnostics
