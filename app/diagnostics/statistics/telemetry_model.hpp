#pragma once
// The statistics switch as the settings show it, and today's counts.
//
//   TelemetryModel model(prefs);
//   co_await model.load();           // off until a stored yes is read
//   co_await model.setEnabled(true);
#include <memory>
#include <optional>

#include <QObject>

#include "app/bridge/future.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"
#include "app/diagnostics/statistics/telemetry_prefs.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::diagnostics {

class TelemetryModel : public QObject {
  Q_OBJECT

 public:
  explicit TelemetryModel(std::shared_ptr<TelemetryPrefs> prefs, shell::LogSink log = shell::defaultLogSink());

  bool enabled() const { return enabled_; }
  // Today's stored record as last read (none while off or before load()).
  const std::optional<DayStatistics>& today() const { return today_; }
  const std::shared_ptr<TelemetryPrefs>& prefs() const { return prefs_; }

  // Reads the switch and the stored day; an unreadable file reads as off.
  // Notifies in every case.
  bridge::Future<void> load();
  // The user's switch. Notifies before the write; when the write fails the
  // switch goes back to what is stored, notifies again and the failure
  // reaches the caller.
  bridge::Future<void> setEnabled(bool enabled);

 signals:
  void changed();

 private:
  std::shared_ptr<TelemetryPrefs> prefs_;
  shell::LogSink log_;
  bool enabled_ = false;
  std::optional<DayStatistics> today_;
  // Bumped by each setEnabled, so an older answer does not undo a newer one.
  int generation_ = 0;
};

}  // namespace vexo::app::diagnostics
