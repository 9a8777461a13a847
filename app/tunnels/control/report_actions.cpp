/*
 * Connects the statistics screen to the report queues on disk. A change signal from the consent
 * model makes the listener start a coroutine that clears its queues one after another. A manual
 * send builds a sender and an uploader for that one call, awaits the flush, and picks one of three
 * notices from the delivered count and the last error kept by a hook.
 */
#include "app/tunnels/control/report_actions.hpp"

#include <utility>

#include <QObject>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::tunnels {

namespace report_actions_detail {

bridge::Future<void> clearQueues(std::vector<DiagnosticsQueue> queues, shell::LogSink log) {
  // The try block sits inside the loop, so a queue that cannot be cleared is logged and the next
  // one still gets its turn.
  for (const DiagnosticsQueue& queue : queues) {
    std::exception_ptr failure;
    try {
      auto clearing = queue.clear();
      co_await clearing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && log) log("telemetry: a statistics queue was not emptied (" + shell::errorTypeName(failure) + ")");
  }
}

}  // namespace report_actions_detail

SharingOffListener::SharingOffListener(std::shared_ptr<diagnostics::TelemetryModel> consent,
                                       std::vector<DiagnosticsQueue> queues, shell::LogSink log)
    : consent_(std::move(consent)),
      queues_(std::move(queues)),
      log_(std::move(log)),
      lastClearing_(shell::settledFuture()) {
  // Without a model there is nothing to listen to: onChanged() never runs and lastClearing() stays
  // settled.
  if (!consent_) return;
  connection_ = QObject::connect(consent_.get(), &diagnostics::TelemetryModel::changed, consent_.get(),
                                 [this] { onChanged(); });
}

// The connected lambda holds a bare this, and the shared model can outlive the listener, so the
// connection has to end here.
SharingOffListener::~SharingOffListener() { QObject::disconnect(connection_); }

void SharingOffListener::onChanged() {
  if (consent_->enabled()) return;
  // The coroutine takes the queues and the log by value, so a clearing under way does not read the
  // listener's fields.
  lastClearing_ = report_actions_detail::clearQueues(queues_, log_);
}

bridge::Future<void> switchStatistics(diagnostics::TelemetryModel& consent, bool enabled) {
  return consent.setEnabled(enabled);
}

bridge::Future<int> queuedReportCount(std::filesystem::path appSupport) {
  const DiagnosticsQueue queue = DiagnosticsQueue::open(appSupport);
  auto reading = queue.readAll();
  const std::vector<QueueItem> items = co_await reading;
  co_return static_cast<int>(items.size());
}

bridge::Future<SendReportsResult> sendQueuedReportsNow(QPointer<QWidget> element, SendReportsParts parts) {
  const DiagnosticsQueue queue = DiagnosticsQueue::open(parts.appSupport);
  auto sender = std::make_shared<ReportSender>(std::move(parts.settings), parts.clock, std::move(parts.post),
                                               parts.log);
  auto kept = std::make_shared<std::exception_ptr>();
  // flush() answers only a count, so the hook carries the reason out; a later error replaces an
  // earlier one.
  sender->setErrorHook([kept](std::exception_ptr error) { *kept = std::move(error); });
  const ProblemReportUploader uploader(queue, sender);
  auto flushing = uploader.flush();
  SendReportsResult result;
  result.delivered = co_await flushing;
  if (result.delivered == 0) result.keptError = *kept;
  // The widget may have been destroyed during the await, which leaves the QPointer null; the
  // caller still gets the result.
  if (!element) co_return result;
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  if (!messenger) co_return result;
  const texts::AppLocalizations& l = shell::localizedTexts(element.data());
  shell::SnackBar bar;
  bar.duration = kSendReportsNoticeDuration;
  if (result.delivered > 0) {
    bar.text = texts::sentReportS(l, result.delivered);
  } else if (result.keptError) {
    bar.text = texts::stillFailingReason(l, common::userErrorText(l, result.keptError));
  } else {
    bar.text = texts::stillUnavailableLeft(l);
  }
  messenger->showSnackBar(std::move(bar));
  co_return result;
}

}  // namespace vexo::app::tunnels
