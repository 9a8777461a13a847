/*
 * Checks buildProblemReport and the JSON and text made from its result, without any widget. Each
 * build runs over fake inputs and a manual clock, so ids, times and counts can be compared
 * literally. Comparing whole dumps also pins the order of the keys.
 */
#include "app/diagnostics/report/problem_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/diagnostics/report/report_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

using app::testing::ManualClock;
using report_test_support::FakeReportInputs;
using report_test_support::fakeSources;

// Runs the event loop until the build is done and returns its report. Leaving out the context
// stands for a report opened without a failure.
ProblemReport built(std::shared_ptr<FakeReportInputs> inputs, std::optional<common::ReportContext> context = {}) {
  auto building = buildProblemReport(fakeSources(std::move(inputs), std::make_shared<ManualClock>()), context);
  EXPECT_TRUE(app::testing::runUntil([&] { return building.ready(); }));
  return building.get();
}

// Keys in the order the JSON iterates them. A sorting object would put "app" first and fail the
// comparison, which expects "reportId".
std::vector<std::string> keysOf(const QueueItem& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ProblemReport, OnlyTheNewest500LinesGoAndTheJsonKeepsItsOrder) {
  app::testing::ensureQtApp();
  auto inputs = std::make_shared<FakeReportInputs>();
  inputs->lines = report_test_support::stampedLines(800);
  const ProblemReport report = built(inputs);
  const QString logs = QString::fromStdString(report.logs);
  EXPECT_EQ(logs.split(QLatin1Char('\n')).size(), 500);
  // 800 lines less the newest 500 drops 1 to 300, so the first one left is 301.
  EXPECT_TRUE(logs.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(" [INFO] line 301")));
  EXPECT_TRUE(logs.endsWith(QStringLiteral("line 800")));
  const QueueItem json = report.toJson();
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{"reportId", "createdAt", "app", "config", "shape", "outcome", "counters", "logs",
                                      "crash", "userNote", "redactedCount", "droppedLines"}));
  EXPECT_EQ(json["reportId"], "6f1c2a9e-0d7b-4c1e-9a55-3b2f8e4d7c10");
  EXPECT_EQ(json["createdAt"], "2026-01-01T00:00:00.000Z");
  // No failure context, no shape, no crash.
  EXPECT_TRUE(json["outcome"].is_null());
  // Absent parts stay in the JSON as null instead of vanishing, so the list of keys is the same
  // with or without them.
  EXPECT_TRUE(json["shape"].is_null());
  EXPECT_TRUE(json["crash"].is_null());
  EXPECT_EQ(json["counters"].dump(),
            R"({"rxBytes":0,"txBytes":0,"retryCount":0,"subscriptionCount":2,"zaviraCount":5})");
  EXPECT_EQ(
      json["config"].dump(),
      R"({"backend":"clash","tunEnabled":false,"systemProxyMode":"doNotChange","killSwitchEnabled":false,"logLevel":"info"})");
}

TEST(ProblemReport, SecretsOfLogsCrashAndFailureAreScrubbedAndCountedTogether) {
  app::testing::ensureQtApp();
  auto inputs = std::make_shared<FakeReportInputs>();
  // A value to hide and its kind; the kind turns up in the placeholder, here <password-1>.
  inputs->targets = {{"hunter2hunter2", "password"}};
  inputs->lines = {"key hunter2hunter2", "again hunter2hunter2"};
  inputs->crash = "panic at hunter2hunter2\nbacktrace";
  inputs->shape = tunnels::ReportShape{"vless", "ws", "reality", std::nullopt, "xtls-rprx-vision", std::nullopt};
  const ProblemReport report = built(inputs, common::ReportContext::connectFailed("dial hunter2hunter2 failed"));
  EXPECT_EQ(report.logs.find("hunter2hunter2"), std::string::npos);
  ASSERT_TRUE(report.crash);
  EXPECT_EQ(report.crash->find("hunter2hunter2"), std::string::npos);
  // Only the value is replaced: the line break and the rest of the crash text survive.
  EXPECT_NE(report.crash->find("\nbacktrace"), std::string::npos);
  // Logs 2 and crash 1; the failure's text is scrubbed but not counted.
  EXPECT_EQ(report.redactedCount, 3);
  EXPECT_EQ(report.droppedLines, 0);
  const QueueItem json = report.toJson();
  EXPECT_EQ(
      json["outcome"].dump(),
      R"({"errorClass":"ConnectFailed","errorText":"dial <password-1> failed","handshakeMs":null,"timeToFailureMs":null})");
  // Fields the shape lacks, here the fingerprint and ALPN, are written as null.
  EXPECT_EQ(
      json["shape"].dump(),
      R"({"protocol":"vless","transport":"ws","tlsMode":"reality","fingerprint":null,"flow":"xtls-rprx-vision","alpn":null})");
}

TEST(ProblemReport, TheSavedAndCopiedTextIsIndentedByTwo) {
  ProblemReport report;
  report.reportId = "r";
  const std::string text = problemReportText(report.toJson());
  // 19 characters reach just past the first value: brace and line break 2, indent 2, quoted key
  // 10, colon and space 2, quoted "r" 3.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"reportId\": \"r\"");
  EXPECT_EQ(problemReportFileName("r-1"), "vexo-report-r-1.json");
}

}  // namespace
}  // namespace vexo::app::diagnostics
