/*
 * Keeps the shown statistics switch in step with the stored preferences. Both coroutines copy what
 * they need from the object before they first wait, and afterwards reach it through a QPointer,
 * since it may be destroyed meanwhile. A late answer may change the switch only while generation_
 * still has the value noted at the start.
 */
#include "app/diagnostics/statistics/telemetry_model.hpp"

#include <exception>
#include <utility>

#include <QPointer>

namespace vexo::app::diagnostics {

TelemetryModel::TelemetryModel(std::shared_ptr<TelemetryPrefs> prefs, shell::LogSink log)
    : prefs_(std::move(prefs)), log_(std::move(log)) {}

bridge::Future<void> TelemetryModel::load() {
  QPointer<TelemetryModel> self(this);
  const int generation = generation_;
  std::shared_ptr<TelemetryPrefs> prefs = prefs_;
  shell::LogSink log = log_;
  bool enabled = false;
  std::optional<DayStatistics> today;
  std::exception_ptr failure;
  try {
    auto reading = prefs->isEnabled();
    enabled = co_await reading;
    auto period = prefs->readPeriod();
    today = co_await period;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("telemetry: the statistics switch was not read (" + shell::errorTypeName(failure) + ")");
  if (!self) co_return;
  // A switch the user moved meanwhile stays as the user set it.
  if (self->generation_ == generation) {
    // A failure while reading the day also shows the switch as off, even if the switch itself was
    // read as on.
    self->enabled_ = enabled && !failure;
    self->today_ = self->enabled_ ? std::move(today) : std::nullopt;
  }
  emit self->changed();
}

bridge::Future<void> TelemetryModel::setEnabled(bool enabled) {
  QPointer<TelemetryModel> self(this);
  const int generation = ++generation_;
  std::shared_ptr<TelemetryPrefs> prefs = prefs_;
  shell::LogSink log = log_;
  enabled_ = enabled;
  if (!enabled) today_.reset();
  emit changed();
  std::exception_ptr failure;
  try {
    auto storing = prefs->setEnabled(enabled);
    co_await storing;
  } catch (...) {
    // co_await is not allowed in a handler, so the failure is kept and the stored value is read
    // after it.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (log) log("telemetry: the statistics switch was not saved (" + shell::errorTypeName(failure) + ")");
  // Stays false when this second read fails too, so the switch then shows off.
  bool stored = false;
  try {
    auto reading = prefs->isEnabled();
    stored = co_await reading;
  } catch (...) {
  }
  if (self && self->generation_ == generation) {
    self->enabled_ = stored;
    emit self->changed();
  }
  std::rethrow_exception(failure);
}

}  // namespace vexo::app::diagnostics
