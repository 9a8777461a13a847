#pragma once
// The actions of the statistics and diagnostics screen: the statistics
// switch, the counter of queued reports and "send the queued reports now";
// and the listener that empties the statistics queues once sharing is off.
//
//   auto listener = std::make_shared<SharingOffListener>(consent, queues);
//   co_await switchStatistics(*consent, false);   // telemetry.json first
//   co_await sendQueuedReportsNow(screen, parts); // 8 s snack bar
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::tunnels {

inline constexpr std::chrono::milliseconds kSendReportsNoticeDuration{8000};

// Each change of the switch that leaves sharing off writes every given
// queue back empty (the day records and the error samples): nothing counted
// before the user said no is sent after it. Failures are logged by type.
class SharingOffListener {
 public:
  SharingOffListener(std::shared_ptr<diagnostics::TelemetryModel> consent, std::vector<DiagnosticsQueue> queues,
                     shell::LogSink log = shell::defaultLogSink());
  ~SharingOffListener();
  SharingOffListener(const SharingOffListener&) = delete;
  SharingOffListener& operator=(const SharingOffListener&) = delete;

  // The emptying started by the last change (settled when none ran).
  const bridge::Future<void>& lastClearing() const { return lastClearing_; }

 private:
  void onChanged();

  std::shared_ptr<diagnostics::TelemetryModel> consent_;
  std::vector<DiagnosticsQueue> queues_;
  shell::LogSink log_;
  QMetaObject::Connection connection_;
  bridge::Future<void> lastClearing_;
};

// The statistics switch: stores the answer in "telemetry.json" (switching
// off drops "period", "autoEventWatermark" and "autoEventSeen"); the
// switch's listeners, the sharing listener among them, follow. A failed
// write reaches the caller with the switch back at what is stored.
bridge::Future<void> switchStatistics(diagnostics::TelemetryModel& consent, bool enabled);

// The number of items in the default diagnostics queue ("queue.json").
bridge::Future<int> queuedReportCount(std::filesystem::path appSupport);

struct SendReportsParts {
  std::filesystem::path appSupport;
  ReportSenderSettings settings;
  std::shared_ptr<common::Clock> clock = common::systemClock();
  // Empty: the real post.
  PostJsonFn post;
  shell::LogSink log = shell::defaultLogSink();
};

// What the send told the user.
struct SendReportsResult {
  int delivered = 0;
  // The last error a send attempt threw, when none was delivered.
  std::exception_ptr keptError;
};

// Sends the queued problem reports through a sender of their own and, while
// `element` is still shown, tells the result for 8 s: "Sent {a} report(s)",
// else "Still failing. Reason: {a}" with the last error (web addresses
// masked), else "Still unavailable — left in the queue". A failure of the
// queue itself reaches the caller.
bridge::Future<SendReportsResult> sendQueuedReportsNow(QPointer<QWidget> element, SendReportsParts parts);

}  // namespace vexo::app::tunnels
