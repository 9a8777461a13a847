#pragma once
// The diagnostics card of the general settings: the log level of the core
// and the UI, the links to the log viewer and the problem report, the
// statistics switch with its "What exactly is sent" link, and the queued
// problem reports with "Send now" and "Clear".
//
//   auto* section = new DiagnosticsSection;      // binds when first shown
//   generalPage->slot(GeneralSettingsPage::Slot::diagnostics)->layout()->addWidget(section);
//
// The models come from the provider tree (AppStateModel, TelemetryModel,
// ProblemReportService); the section keeps no state of its own. The queued
// count is read once per build. Failures of the actions it starts are
// caught and logged; only the log level's failure is also shown.
//
// Keys: "diagnostics-log-level", "diagnostics-logs", "diagnostics-report",
// "diagnostics-sharing", "diagnostics-telemetry", "diagnostics-queued",
// "diagnostics-send-now", "diagnostics-clear".
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/report_actions.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::diagnostics {
class TelemetryModel;
}

namespace vexo::app::settings {

// The log levels in menu order.
inline constexpr bridge::LogLevel kMenuLogLevels[] = {bridge::LogLevel::error, bridge::LogLevel::warn,
                                                      bridge::LogLevel::info, bridge::LogLevel::debug,
                                                      bridge::LogLevel::trace};

// What the queued-report row works on. Start-up's defaults come from the
// provider tree's ProblemReportService; tests hand in their own.
struct QueuedReportActions {
  std::function<bridge::Future<int>()> count;
  // Sends and shows the 8 s result while the widget is shown.
  std::function<bridge::Future<tunnels::SendReportsResult>(QPointer<QWidget>)> sendNow;
  std::function<bridge::Future<void>()> clear;
};

class DiagnosticsSection final : public QWidget {
  Q_OBJECT

 public:
  explicit DiagnosticsSection(QWidget* parent = nullptr, shell::LogSink log = shell::defaultLogSink());

  // Finds the models above it and builds; later calls do nothing.
  void bind();
  // Replaces the queued-report actions (before bind()).
  void setQueuedReportActions(QueuedReportActions actions) { actions_ = std::move(actions); }

  // The operations its controls run.
  bridge::Future<void> chooseLogLevel(bridge::LogLevel level);
  bridge::Future<void> switchSharing(bool on);
  bridge::Future<void> sendNow();
  bridge::Future<void> clearQueue();
  // Builds the card again (re-reading the queued count).
  void rebuild();

  // The queued count the last build read (none while it is being read).
  std::optional<int> queuedCount() const { return queued_; }
  // The settled read of the last build's count.
  const bridge::Future<void>& countRead() const { return countRead_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void refreshSharing();
  void readCount();
  void push(const QString& location);

  shell::LogSink log_;
  bool bound_ = false;
  QPointer<shell::AppStateModel> appState_;
  std::shared_ptr<diagnostics::TelemetryModel> telemetry_;
  QueuedReportActions actions_;
  std::optional<int> queued_;
  bridge::Future<void> countRead_;
  int countSerial_ = 0;
  QVBoxLayout* column_ = nullptr;
  QWidget* sharingBlock_ = nullptr;
  QWidget* queuedBlock_ = nullptr;
};

}  // namespace vexo::app::settings
