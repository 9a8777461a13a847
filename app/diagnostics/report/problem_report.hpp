#pragma once
// The problem report a user sends from "/report": the build and settings,
// the active connection's shape, the failure that brought the user (if
// any), a few counters, the recent log and the last crash log, scrubbed of
// secrets, and the user's note.
//
//   ProblemReport report = co_await buildProblemReport(sources, context);
//   report.userNote = note;
//   SendAttempt sent = co_await sendProblemReport(*sender, queue, report.toJson());
//
// A report that could not be delivered for a passing reason waits in
// "queue.json" and goes out at the next network change
// (ProblemReportUploads).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/common/values.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_delivery.hpp"
#include "app/tunnels/store/connection_shape.hpp"

namespace vexo::app::diagnostics {

// The log lines a report carries at most (the newest).
inline constexpr std::size_t kProblemReportLogLines = 500;

struct ReportOutcome {
  std::string errorClass = "ConnectFailed";
  std::string errorText;
  bool operator==(const ReportOutcome&) const = default;
};

struct ReportCounters {
  int subscriptionCount = 0;
  int zaviraCount = 0;
  bool operator==(const ReportCounters&) const = default;
};

struct ProblemReport {
  std::string reportId;
  std::string createdAt;
  QueueItem app = QueueItem::object();
  QueueItem config = QueueItem::object();
  std::optional<tunnels::ReportShape> shape;
  std::optional<ReportOutcome> outcome;
  ReportCounters counters;
  std::string logs;
  std::optional<std::string> crash;
  std::string userNote;
  int redactedCount = 0;
  int droppedLines = 0;

  // Keys in the report's order.
  QueueItem toJson() const;
};

QueueItem reportOutcomeJson(const std::optional<ReportOutcome>& outcome);
QueueItem reportCountersJson(const ReportCounters& counters);

// Where a report's parts come from; each read when the report is built.
struct ProblemReportSources {
  // The log buffer's newest lines (at most the count), oldest first.
  std::function<std::vector<std::string>(std::size_t count)> lastLogLines{};
  std::function<bridge::Future<std::vector<bridge::RedactionTarget>>()> redactionTargets{};
  // The core's last panic log, none when there is none or it cannot be read.
  std::function<bridge::Future<std::optional<std::string>>()> crashLog{};
  std::function<QueueItem()> appInfo{};
  std::function<QueueItem()> configInfo{};
  // The shape of the tunnel the controller is on, else of the last active
  // one; none without a tunnel, a stored text or a shape.
  std::function<bridge::Future<std::optional<tunnels::ReportShape>>()> shape{};
  std::function<ReportCounters()> counters{};
  std::shared_ptr<common::Clock> clock = common::systemClock();
  std::function<std::string()> newId{};
};

// Scrubs in normal mode (the log's newest 500 lines, the crash text line by
// line, the failure's text as one line). A failing source fails the build.
bridge::Future<ProblemReport> buildProblemReport(ProblemReportSources sources,
                                                 std::optional<common::ReportContext> context);

// Sends the report; a retryable outcome queues it (newest 20 kept). The
// thrown error, when the post threw, comes back as the reason.
bridge::Future<tunnels::SendAttempt> sendProblemReport(std::shared_ptr<tunnels::ReportSender> sender,
                                                       tunnels::DiagnosticsQueue queue, QueueItem report);

// The report as the copy and the saved file show it: indented by two.
std::string problemReportText(const QueueItem& report);
// "vexo-report-" + id + ".json".
std::string problemReportFileName(const std::string& reportId);

// Queued problem reports go out on each network change after the first
// frame: every change starts one flush; failures are dropped (logged by
// their type only).
class ProblemReportUploads {
 public:
  ProblemReportUploads(tunnels::DiagnosticsQueue queue, std::shared_ptr<tunnels::ReportSender> sender,
                       shell::LogSink log = shell::defaultLogSink());
  // The network-change handler holds this object.
  ProblemReportUploads(const ProblemReportUploads&) = delete;
  ProblemReportUploads& operator=(const ProblemReportUploads&) = delete;
  void networkChanged();
  // The flush itself (also what networkChanged starts).
  bridge::Future<int> flush() const;

 private:
  tunnels::ProblemReportUploader uploader_;
  tunnels::ReportsOnNetworkChange onChange_;
};

}  // namespace vexo::app::diagnostics
