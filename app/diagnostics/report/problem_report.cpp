/*
 * Builds a problem report from its sources, turns it into JSON, and sends it or queues it for
 * later. The builder gathers the redaction targets first, since one scrubber made from them cleans
 * the log, the crash text and the failure's text. The sender tries delivery once and appends to
 * the queue only on a retryable result; the uploads class later flushes that queue.
 */
#include "app/diagnostics/report/problem_report.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <QString>
#include <QStringList>

#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/scrub/log_scrubber.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::diagnostics {

// No outcome becomes JSON null, not an empty object. With one, the two timing keys are present but
// null, so the object has the same four keys each time.
QueueItem reportOutcomeJson(const std::optional<ReportOutcome>& outcome) {
  if (!outcome) return nullptr;
  QueueItem json = QueueItem::object();
  json["errorClass"] = outcome->errorClass;
  json["errorText"] = outcome->errorText;
  json["handshakeMs"] = nullptr;
  json["timeToFailureMs"] = nullptr;
  return json;
}

// The first three values are fixed zeros; only the two counts come from `counters`.
QueueItem reportCountersJson(const ReportCounters& counters) {
  QueueItem json = QueueItem::object();
  json["rxBytes"] = 0;
  json["txBytes"] = 0;
  json["retryCount"] = 0;
  json["subscriptionCount"] = counters.subscriptionCount;
  json["zaviraCount"] = counters.zaviraCount;
  return json;
}

QueueItem ProblemReport::toJson() const {
  QueueItem json = QueueItem::object();
  json["reportId"] = reportId;
  json["createdAt"] = createdAt;
  json["app"] = app;
  json["config"] = config;
  // Both arms must have one type for the conditional, hence the wrapped null. An absent shape or
  // crash keeps its key with a null value.
  json["shape"] = shape ? tunnels::connectionShapeToJson(*shape) : QueueItem(nullptr);
  json["outcome"] = reportOutcomeJson(outcome);
  json["counters"] = reportCountersJson(counters);
  json["logs"] = logs;
  json["crash"] = crash ? QueueItem(*crash) : QueueItem(nullptr);
  json["userNote"] = userNote;
  json["redactedCount"] = redactedCount;
  json["droppedLines"] = droppedLines;
  return json;
}

namespace problem_report_detail {

// Keeps empty pieces, so joining with newlines gives the text back: "a\nb\n" yields "a", "b" and
// "", and an empty text yields one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace problem_report_detail

namespace prd = problem_report_detail;

// The sources and context are taken by value, so they live in the coroutine across its
// suspensions. Functions left unset are skipped and leave the report's defaults, but `clock` must
// be set. `userNote` stays empty for the caller to fill.
bridge::Future<ProblemReport> buildProblemReport(ProblemReportSources sources,
                                                 std::optional<common::ReportContext> context) {
  std::vector<bridge::RedactionTarget> targets;
  if (sources.redactionTargets) {
    auto collecting = sources.redactionTargets();
    targets = co_await collecting;
  }
  LogScrubber scrubber(targets, false);
  ProblemReport report;
  const ScrubResult logs = scrubber.scrubLines(sources.lastLogLines ? sources.lastLogLines(kProblemReportLogLines)
                                                                    : std::vector<std::string>{});
  report.logs = logs.text.toStdString();
  report.redactedCount = logs.redactedCount;
  report.droppedLines = logs.droppedLines;
  std::optional<std::string> crashText;
  if (sources.crashLog) {
    try {
      auto reading = sources.crashLog();
      crashText = co_await reading;
    } catch (...) {
      // An unreadable crash log is no crash log.
      crashText.reset();
    }
  }
  if (crashText) {
    const ScrubResult crash = scrubber.scrubLines(prd::splitLines(*crashText));
    report.crash = crash.text.toStdString();
    // Added to the log's counts, so the totals cover both texts: 12 redactions in the log and 3 in
    // the crash give 15.
    report.redactedCount += crash.redactedCount;
    report.droppedLines += crash.droppedLines;
  }
  if (context)
    report.outcome = ReportOutcome{"ConnectFailed",
                                   scrubber.scrubLine(QString::fromStdString(context->detail)).text.toStdString()};
  report.reportId = sources.newId ? sources.newId() : newRecordId();
  // Rounded down to whole milliseconds, so 5.1239 s becomes 5.123 s.
  report.createdAt = tunnels::entryTimeText(std::chrono::floor<std::chrono::milliseconds>(sources.clock->now()));
  if (sources.shape) {
    auto shaping = sources.shape();
    report.shape = co_await shaping;
  }
  if (sources.appInfo) report.app = sources.appInfo();
  if (sources.configInfo) report.config = sources.configInfo();
  if (sources.counters) report.counters = sources.counters();
  co_return report;
}

// The attempt has finished before the report is moved into the queue, so the move cannot empty it
// while it is being sent. A rejected or too large report is not queued. If the append fails, its
// exception reaches the caller in place of the attempt's result.
bridge::Future<tunnels::SendAttempt> sendProblemReport(std::shared_ptr<tunnels::ReportSender> sender,
                                                       tunnels::DiagnosticsQueue queue, QueueItem report) {
  auto sending = sender->attempt(report, tunnels::kKindProblemReport);
  const tunnels::SendAttempt sent = co_await sending;
  if (sent.result == tunnels::DeliveryResult::retryable) {
    auto queueing = queue.append(std::move(report));
    co_await queueing;
  }
  co_return sent;
}

std::string problemReportText(const QueueItem& report) {
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string problemReportFileName(const std::string& reportId) { return "vexo-report-" + reportId + ".json"; }

// The lambda uses `uploader_` through `this`, so `uploader_` must stay declared before
// `onChange_`: it is then built first and destroyed last.
ProblemReportUploads::ProblemReportUploads(tunnels::DiagnosticsQueue queue,
                                           std::shared_ptr<tunnels::ReportSender> sender, shell::LogSink log)
    : uploader_(std::move(queue), std::move(sender)), onChange_([this] { return uploader_.flush(); }, std::move(log)) {}

void ProblemReportUploads::networkChanged() { onChange_.networkChanged(); }

bridge::Future<int> ProblemReportUploads::flush() const { return uploader_.flush(); }

}  // namespace vexo::app::diagnostics
