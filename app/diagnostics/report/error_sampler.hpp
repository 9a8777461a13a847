#pragma once
// Error samples: when an error is new on a day, a scrubbed picture of the
// recent log with the build and settings around it, queued in
// "error-sample-queue.json" and sent on the next connect.
//
//   ErrorSampler sampler({.statisticsEnabled = ..., .lastLogLines = ..., ...});
//   co_await sampler.sample("wifi", shapeJson, key);  // ErrorRecorder's seam
//   int sent = co_await sampler.flush();              // at most 5
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::diagnostics {

// The log lines a sample carries at most (the newest).
inline constexpr std::size_t kErrorSampleLogLines = 300;
// The samples the queue holds at most.
inline constexpr std::size_t kErrorSampleQueueLimit = 10;

// A new random version-4 UUID in its usual hyphenated form.
std::string newRecordId();
// Whole UTC seconds since the epoch, rounded down.
std::int64_t queuedAtSeconds(common::Clock::TimePoint at);

class ErrorSampler {
 public:
  struct Parts {
    // The statistics switch, read at each sample and flush.
    std::function<bool()> statisticsEnabled{};
    // The log buffer's newest lines (at most the count), oldest first.
    std::function<std::vector<std::string>(std::size_t count)> lastLogLines{};
    // The scrubber's targets, collected anew for each sample.
    std::function<bridge::Future<std::vector<bridge::RedactionTarget>>()> redactionTargets{};
    std::function<QueueItem()> appInfo{};
    std::function<QueueItem()> configInfo{};
    std::optional<tunnels::DiagnosticsQueue> queue{};
    std::shared_ptr<tunnels::ReportSender> sender{};
    std::shared_ptr<common::Clock> clock = common::systemClock();
    std::function<std::string()> newId = &newRecordId;
  };

  explicit ErrorSampler(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  // With statistics on: builds the sample and queues it, dropping the
  // oldest beyond kErrorSampleQueueLimit. A failure reaches the caller.
  bridge::Future<void> sample(std::string networkKind, std::optional<StatisticsJson> shape, ErrorKey key) const;
  // Sends up to 5 samples (clears the queue while statistics are off);
  // the number delivered.
  bridge::Future<int> flush() const;
  bridge::Future<void> clearQueue() const;
  // The newest sample (what the statistics view shows) without
  // "_queuedAt"; none when the queue is empty.
  bridge::Future<std::optional<QueueItem>> latestErrorSample() const;

  // ErrorRecorder's seam over this sampler (which must outlive it).
  ErrorRecorder::Sampler recorderSeam() const;

 private:
  std::shared_ptr<const Parts> parts_;
};

// The sample's JSON, keys in order ("sampleId" … "droppedLines",
// "_queuedAt"): what sample() queues.
struct ErrorSampleFields {
  std::string sampleId;
  std::string day;
  ErrorKey key;
  QueueItem app;
  QueueItem config;
  std::optional<StatisticsJson> shape;
  std::string network;
  std::string logs;
  int redactedCount = 0;
  int droppedLines = 0;
  std::int64_t queuedAt = 0;
};
QueueItem errorSampleJson(const ErrorSampleFields& fields);

}  // namespace vexo::app::diagnostics
