/*
 * Runs the switch, the counter and the manual send against real queue files in a temporary
 * directory, with posts answered by lambdas instead of a network. Each test writes its files
 * first, starts the action, spins until the future is ready, and then compares the files and the
 * shown text with the expected values. The notice's duration is checked by advancing the host's
 * clock, so no test waits eight seconds.
 */
#include "app/tunnels/control/report_actions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "app/shell/action_host_test_support.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
using app::testing::ActionHost;
using app::testing::runUntil;
using diagnostics::TelemetryMap;
using namespace std::chrono_literals;

// A file that does not exist reads as empty text, not as an error.
std::string reportReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void reportWriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the code under test opens the file.
  std::ofstream(file, std::ios::binary) << text;
}

// Returns void because ASSERT_TRUE can only be used in such a function. It checks that the future
// became ready, not that it succeeded, so callers look at failed() or get() themselves.
template <class T>
void reportSettle(const bridge::Future<T>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
}

class ReportActionsTest : public ::testing::Test {
 protected:
  fs::path support() const { return fs::path(dir.path().toStdString()); }
  fs::path diagnostics() const { return support() / "diagnostics"; }

  QTemporaryDir dir;
  ActionHost host;
};

TEST_F(ReportActionsTest, SwitchingStatisticsOffForgetsTheMarksAndEmptiesBothQueues) {
  struct Case {
    const char* name;
    bool enabled;
    bool marksKept;
    bool queuesKept;
  };
  // The stored file starts with sharing on in both cases. "off" must drop the marks and empty the
  // queues, while "on" repeats the stored answer and must leave everything in place.
  const Case cases[] = {{"off", false, false, false}, {"on", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reportWriteFile(diagnostics() / "telemetry.json",
                    R"({"enabled":true,"period":{"day":"2026-01-01","crashes":1},"autoEventWatermark":5,)"
                    R"("autoEventSeen":["k"],"crashMarker":"abc"})");
    const std::string queued = R"([{"recordId":"d1","_queuedAt":1}])";
    reportWriteFile(diagnostics() / kTelemetryQueueName, queued);
    reportWriteFile(diagnostics() / kErrorSampleQueueName, R"([{"sampleId":"s1"}])");
    auto consent = std::make_shared<diagnostics::TelemetryModel>(diagnostics::TelemetryPrefs::open(support()));
    // The stored answer has to be loaded before the switch is used; the assertion below confirms
    // that the model starts enabled.
    auto loading = consent->load();
    reportSettle(loading);
    ASSERT_TRUE(consent->enabled());
    // The listener has to exist before the switch is thrown, because it reacts only to changes
    // signalled after it connects.
    SharingOffListener listener(consent, {DiagnosticsQueue::open(support(), kTelemetryQueueName),
                                          DiagnosticsQueue::open(support(), kErrorSampleQueueName)});
    auto switching = switchStatistics(*consent, c.enabled);
    reportSettle(switching);
    ASSERT_FALSE(switching.failed());
    // The clearing is a separate future from the switch, so it is awaited too before the queue
    // files are read.
    reportSettle(listener.lastClearing());
    const TelemetryMap stored = TelemetryMap::parse(reportReadFile(diagnostics() / "telemetry.json"));
    EXPECT_EQ(stored.at("enabled"), c.enabled);
    EXPECT_EQ(stored.contains("period"), c.marksKept);
    EXPECT_EQ(stored.contains("autoEventWatermark"), c.marksKept);
    EXPECT_EQ(stored.contains("autoEventSeen"), c.marksKept);
    // This key is not one of the statistics marks and has to survive both cases.
    EXPECT_EQ(stored.at("crashMarker"), "abc");
    const auto dayRecords = parseQueueText(reportReadFile(diagnostics() / kTelemetryQueueName));
    const auto samples = parseQueueText(reportReadFile(diagnostics() / kErrorSampleQueueName));
    EXPECT_EQ(dayRecords.size(), c.queuesKept ? 1u : 0u);
    EXPECT_EQ(samples.size(), c.queuesKept ? 1u : 0u);
  }
}

TEST_F(ReportActionsTest, TheCounterCountsTheDefaultQueue) {
  // Nothing has been written yet, so this covers a missing queue file, which counts as zero items.
  auto none = queuedReportCount(support());
  reportSettle(none);
  EXPECT_EQ(none.get(), 0);
  reportWriteFile(diagnostics() / kProblemReportQueueName, R"([{"reportId":"a"},{"reportId":"b"},{"reportId":"c"}])");
  auto three = queuedReportCount(support());
  reportSettle(three);
  EXPECT_EQ(three.get(), 3);
}

TEST_F(ReportActionsTest, SendingNowTellsWhatHappenedForEightSeconds) {
  struct Case {
    const char* name;
    std::string queue;
    std::vector<int> statuses;  // per post; -1: the post fails
    bool configured;
    int delivered;
    QString shown;
    std::size_t left;
  };
  const std::string two = R"([{"reportId":"r1","kind":"problem_report"},{"reportId":"r2","kind":"problem_report"}])";
  // The items carry no "_queuedAt", so none is dropped for its age. With 400 then 200, the first
  // is removed uncounted and the second delivered, giving one sent and none left. With 503 the
  // walk ends at the first item and both stay; no exception was thrown, so the notice gives no
  // reason, unlike the failing post.
  const Case cases[] = {
      {"empty queue", "", {}, true, 0, "Still unavailable — left in the queue", 0},
      {"both delivered", two, {200, 200}, true, 2, "Sent 2 report(s)", 0},
      {"rejected is not sent", two, {400, 200}, true, 1, "Sent 1 report(s)", 0},
      {"the post fails", two, {-1}, true, 0, "Still failing. Reason: connect refused", 2},
      {"server busy", two, {503}, true, 0, "Still unavailable — left in the queue", 2},
      {"no endpoint", two, {}, false, 0, "Still unavailable — left in the queue", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases such as "server busy" leave items behind, which would otherwise be counted in the next
    // case.
    fs::remove_all(diagnostics());
    if (!c.queue.empty()) reportWriteFile(diagnostics() / kProblemReportQueueName, c.queue);
    SendReportsParts parts;
    parts.appSupport = support();
    if (c.configured) {
      parts.settings.endpoint = "https://reports.example/v1/report";
      // Forty-three letters satisfy the length and alphabet check, so the sender counts as
      // configured.
      parts.settings.ingestKey = std::string(43, 'A');
    }
    // Sender and snack bar share the host's clock, which lets the advances below decide when the
    // notice goes.
    parts.clock = host.clock();
    parts.log = [](const std::string&) {};
    // The counter is shared because parts is copied into the call, and the lambda with it; every
    // copy has to count the same posts.
    auto posts = std::make_shared<std::size_t>(0);
    parts.post = [statuses = c.statuses, posts](const QUrl&, const std::vector<PostHeader>&, const QByteArray&) {
      const int status = *posts < statuses.size() ? statuses[*posts] : 200;
      ++*posts;
      if (status < 0) return bridge::Future<int>::failure(std::make_exception_ptr(ReportPostError("connect refused")));
      bridge::Promise<int> answer;
      answer.set_value(status);
      return answer.future();
    };
    auto sending = sendQueuedReportsNow(host.element(), parts);
    reportSettle(sending);
    ASSERT_FALSE(sending.failed());
    EXPECT_EQ(sending.get().delivered, c.delivered);
    EXPECT_EQ(host.shownText(), std::optional<QString>(c.shown));
    auto left = DiagnosticsQueue::open(support()).readAll();
    reportSettle(left);
    EXPECT_EQ(left.get().size(), c.left);
    // One millisecond short of kSendReportsNoticeDuration the text must still be there; the next
    // millisecond completes 8000 and it must be gone.
    host.clock()->advance(7999ms);
    EXPECT_TRUE(host.shownText().has_value());
    host.clock()->advance(1ms);
    EXPECT_FALSE(host.shownText().has_value());
  }
}

TEST_F(ReportActionsTest, ASendFinishingAfterTheScreenWentShowsNothing) {
  reportWriteFile(diagnostics() / kProblemReportQueueName, R"([{"reportId":"r1"}])");
  SendReportsParts parts;
  parts.appSupport = support();
  parts.settings.endpoint = "https://reports.example/v1/report";
  parts.settings.ingestKey = std::string(43, 'A');
  parts.log = [](const std::string&) {};
  // The test holds the promise, so the post stays unanswered until the screen has been closed.
  bridge::Promise<int> answer;
  parts.post = [answer](const QUrl&, const std::vector<PostHeader>&, const QByteArray&) { return answer.future(); };
  auto sending = sendQueuedReportsNow(host.element(), parts);
  ASSERT_TRUE(runUntil([&] { return !sending.ready(); }));
  testing::runPending();
  host.closeElement();
  // The lambda captured a copy of the promise, and setting the value through another copy settles
  // the future it handed out.
  bridge::Promise<int>(answer).set_value(200);
  reportSettle(sending);
  // The delivery still counts although nobody is left to be told.
  EXPECT_EQ(sending.get().delivered, 1);
  EXPECT_FALSE(host.shownText().has_value());
}

}  // namespace
}  // namespace vexo::app::tunnels
