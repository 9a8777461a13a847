/*
 * Turns finished days into queue records and hands the queue to the uploader for sending. The work
 * sits in free coroutines that take the shared Parts by value, not in members. A running call, or
 * a seam handed out earlier, therefore outlives the StatisticsUploader it came from.
 */
#include "app/diagnostics/report/statistics_uploader.hpp"

#include <utility>

namespace vexo::app::diagnostics {

namespace statistics_uploader_detail {

bridge::Future<void> queueDay(std::shared_ptr<const StatisticsUploader::Parts> parts, DayStatistics day) {
  // With no queue the day is dropped without an error, before an id is drawn or dayAppInfo runs.
  if (day.isEmpty() || !parts->queue) co_return;
  const std::string recordId = parts->newId();
  QueueItem app = QueueItem::object();
  if (parts->dayAppInfo) {
    auto making = parts->dayAppInfo();
    app = co_await making;
  }
  QueueItem record = day.toUploadJson(recordId, app);
  record["_queuedAt"] = queuedAtSeconds(parts->clock->now());
  auto appending = parts->queue->append(std::move(record));
  co_await appending;
}

bridge::Future<int> flushDays(std::shared_ptr<const StatisticsUploader::Parts> parts) {
  if (!parts->queue || !parts->sender) co_return 0;
  // Lives in this coroutine's frame, so it outlasts the flush awaited below. An unset
  // statisticsEnabled counts as switched off.
  const tunnels::TelemetryUploader uploader(*parts->queue, parts->sender,
                                            [parts] { return parts->statisticsEnabled && parts->statisticsEnabled(); });
  auto flushing = uploader.flush();
  const int delivered = co_await flushing;
  co_return delivered;
}

}  // namespace statistics_uploader_detail

bridge::Future<void> StatisticsUploader::enqueueDay(DayStatistics day) const {
  return statistics_uploader_detail::queueDay(parts_, std::move(day));
}

bridge::Future<int> StatisticsUploader::flush() const { return statistics_uploader_detail::flushDays(parts_); }

std::function<bridge::Future<void>(DayStatistics)> StatisticsUploader::recorderSeam() const {
  return [parts = parts_](DayStatistics day) { return statistics_uploader_detail::queueDay(parts, std::move(day)); };
}

}  // namespace vexo::app::diagnostics
