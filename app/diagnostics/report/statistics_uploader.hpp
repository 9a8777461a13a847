#pragma once
// The finished days of the local statistics on their way out: queued in
// "telemetry-queue.json" in their upload form and sent on each connect.
//
//   StatisticsUploader uploader({.queue = ..., .sender = ..., ...});
//   co_await uploader.enqueueDay(day);   // StatisticsRecorder's seam
//   int sent = co_await uploader.flush();
//
// Day records leave only while statistics are on: a flush with the switch
// off empties the queue instead of sending, so days counted before the
// user said no never go out after it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::diagnostics {

class StatisticsUploader {
 public:
  struct Parts {
    std::optional<tunnels::DiagnosticsQueue> queue{};
    std::shared_ptr<tunnels::ReportSender> sender{};
    // The statistics switch, read at each flush.
    std::function<bool()> statisticsEnabled{};
    // The day record's "app" object (dayRecordAppInfo), made at each queueing.
    std::function<bridge::Future<QueueItem>()> dayAppInfo{};
    std::shared_ptr<common::Clock> clock = common::systemClock();
    std::function<std::string()> newId = &newRecordId;
  };

  explicit StatisticsUploader(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  // An empty day is not queued; else its upload form with a new "recordId"
  // and "_queuedAt". A failure reaches the caller.
  bridge::Future<void> enqueueDay(DayStatistics day) const;
  // The number delivered.
  bridge::Future<int> flush() const;

  // StatisticsRecorder's seam over this uploader.
  std::function<bridge::Future<void>(DayStatistics)> recorderSeam() const;

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace vexo::app::diagnostics
