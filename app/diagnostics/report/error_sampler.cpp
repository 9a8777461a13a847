/*
 * Turns recent log lines into a scrubbed error sample, appends it to a limited queue, and reads,
 * uploads or clears that queue. The ErrorSampler methods forward to free coroutines that hold the
 * shared Parts themselves, so work already started does not need the sampler object to stay alive.
 * Most parts may be empty and are tested before use, but taking a sample needs newId and clock to
 * be set.
 */
#include "app/diagnostics/report/error_sampler.hpp"

#include <chrono>
#include <utility>

#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/diagnostics/scrub/log_scrubber.hpp"
#include "app/diagnostics/scrub/log_times.hpp"

namespace vexo::app::diagnostics {

std::string newRecordId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// floor rounds towards the past even before the epoch: -1.5 s becomes -2, where a plain
// duration_cast would give -1.
std::int64_t queuedAtSeconds(common::Clock::TimePoint at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

QueueItem errorSampleJson(const ErrorSampleFields& fields) {
  QueueItem sample = QueueItem::object();
  sample["sampleId"] = fields.sampleId;
  sample["day"] = fields.day;
  sample["signature"] = fields.key.key;
  sample["source"] = fields.key.source;
  sample["errorClass"] = fields.key.errorClass;
  sample["message"] = fields.key.signature;
  sample["app"] = fields.app;
  sample["config"] = fields.config;
  // A missing shape is written as null, so the field is present in every sample.
  sample["shape"] = fields.shape ? *fields.shape : QueueItem(nullptr);
  sample["network"] = fields.network;
  sample["lastSwitchAgoBucket"] = nullptr;
  sample["logs"] = fields.logs;
  sample["redactedCount"] = fields.redactedCount;
  sample["droppedLines"] = fields.droppedLines;
  // Kept with the queued item; newest() removes it from the copy it returns.
  sample["_queuedAt"] = fields.queuedAt;
  return sample;
}

namespace error_sampler_detail {

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle afterwards.
bridge::Future<void> takeSample(std::shared_ptr<const ErrorSampler::Parts> parts, std::string networkKind,
                                std::optional<StatisticsJson> shape, ErrorKey key) {
  // With statistics off or no queue, the coroutine ends before any log line is read.
  if (!parts->statisticsEnabled || !parts->statisticsEnabled() || !parts->queue) co_return;
  // Read before the first suspension, so that lines logged while the targets are being collected
  // do not push out those around the error.
  const std::vector<std::string> lines = parts->lastLogLines ? parts->lastLogLines(kErrorSampleLogLines)
                                                             : std::vector<std::string>{};
  std::vector<bridge::RedactionTarget> targets;
  if (parts->redactionTargets) {
    auto collecting = parts->redactionTargets();
    targets = co_await collecting;
  }
  LogScrubber scrubber(targets, true);
  QStringList stamped;
  stamped.reserve(static_cast<qsizetype>(lines.size()));
  // A web address may carry a token in its path that no target names: it
  // goes before the scrubber, whose last check then sees the final text.
  for (const std::string& line : lines) stamped.push_back(redactUrls(QString::fromStdString(line)));
  // Times are made relative first, so the scrubber's text and counts describe exactly what is
  // stored.
  const ScrubResult scrubbed = scrubber.scrubLines(relativeLogTimes(stamped));
  ErrorSampleFields fields;
  fields.sampleId = parts->newId();
  // The day is taken in UTC, so the device's time zone does not shift it.
  fields.day = utcDayStamp(
                   QDateTime::fromMSecsSinceEpoch(
                       std::chrono::floor<std::chrono::milliseconds>(parts->clock->now().time_since_epoch()).count(),
                       Qt::UTC))
                   .toStdString();
  fields.key = std::move(key);
  fields.app = parts->appInfo ? parts->appInfo() : QueueItem::object();
  fields.config = parts->configInfo ? parts->configInfo() : QueueItem::object();
  fields.shape = std::move(shape);
  fields.network = std::move(networkKind);
  fields.logs = scrubbed.text.toStdString();
  fields.redactedCount = scrubbed.redactedCount;
  fields.droppedLines = scrubbed.droppedLines;
  fields.queuedAt = queuedAtSeconds(parts->clock->now());
  auto appending = parts->queue->append(errorSampleJson(fields), kErrorSampleQueueLimit);
  co_await appending;
}

bridge::Future<std::optional<QueueItem>> newest(std::shared_ptr<const ErrorSampler::Parts> parts) {
  if (!parts->queue) co_return std::nullopt;
  auto reading = parts->queue->readAll();
  const std::vector<QueueItem> items = co_await reading;
  // back() on an empty vector is undefined, so an empty queue must return here.
  if (items.empty()) co_return std::nullopt;
  QueueItem last = items.back();
  last.erase("_queuedAt");
  co_return last;
}

bridge::Future<int> flushSamples(std::shared_ptr<const ErrorSampler::Parts> parts) {
  if (!parts->queue || !parts->sender) co_return 0;
  // The callback reads the setting whenever the uploader asks, so switching statistics off during
  // a flush is seen at the next check.
  const tunnels::ErrorSampleUploader uploader(
      *parts->queue, parts->sender, [parts] { return parts->statisticsEnabled && parts->statisticsEnabled(); });
  auto flushing = uploader.flush();
  const int delivered = co_await flushing;
  co_return delivered;
}

bridge::Future<void> clearSamples(std::shared_ptr<const ErrorSampler::Parts> parts) {
  if (!parts->queue) co_return;
  auto clearing = parts->queue->clear();
  co_await clearing;
}

}  // namespace error_sampler_detail

bridge::Future<void> ErrorSampler::sample(std::string networkKind, std::optional<StatisticsJson> shape,
                                          ErrorKey key) const {
  return error_sampler_detail::takeSample(parts_, std::move(networkKind), std::move(shape), std::move(key));
}

bridge::Future<int> ErrorSampler::flush() const { return error_sampler_detail::flushSamples(parts_); }

bridge::Future<void> ErrorSampler::clearQueue() const { return error_sampler_detail::clearSamples(parts_); }

bridge::Future<std::optional<QueueItem>> ErrorSampler::latestErrorSample() const {
  return error_sampler_detail::newest(parts_);
}

// The callback holds parts_, not this, so a recorder may keep it longer than the sampler lives.
// Each call also hands the coroutine its own shared pointer, so a sample in progress survives the
// callback as well.
ErrorRecorder::Sampler ErrorSampler::recorderSeam() const {
  return [parts = parts_](std::string networkKind, std::optional<StatisticsJson> shape, ErrorKey key) {
    return error_sampler_detail::takeSample(parts, std::move(networkKind), std::move(shape), std::move(key));
  };
}

}  // namespace vexo::app::diagnostics
