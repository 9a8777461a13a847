#pragma once
// The report queues: small JSON files under "<app data>/diagnostics" that
// hold what waits to be posted to the report endpoint, oldest first.
//
//   auto queue = DiagnosticsQueue::open(appData, kTelemetryQueueName);
//   co_await queue.append(record);      // keeps the newest 20
//   co_await queue.removeById(id);      // by "reportId", "recordId" or "sampleId"
//
// Every operation reads, changes and writes the whole file. Operations on
// one file run one after the other, whoever opened it, so a flush and a
// sampler writing the same queue never lose each other's change.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {
class SerialQueue;
}

namespace vexo::app::tunnels {

using QueueItem = nlohmann::ordered_json;

inline constexpr char kTelemetryQueueName[] = "telemetry-queue.json";
inline constexpr char kErrorSampleQueueName[] = "error-sample-queue.json";
inline constexpr char kProblemReportQueueName[] = "queue.json";
inline constexpr std::size_t kDiagnosticsQueueMaxItems = 20;

class DiagnosticsQueue {
 public:
  // The queue "<appDataDirectory>/diagnostics/<name>"; creates the folder
  // (a failure shows at the first write).
  static DiagnosticsQueue open(const std::filesystem::path& appDataDirectory,
                               const std::string& name = kProblemReportQueueName);

  const std::filesystem::path& file() const { return file_; }

  // The items; nothing stored, or a text that is not a JSON list of objects,
  // reads as an empty list. Fails only when the file cannot be read.
  bridge::Future<std::vector<QueueItem>> readAll() const;
  // Replaces the file's list (non-objects are not written).
  bridge::Future<void> writeAll(std::vector<QueueItem> items) const;
  // Adds at the end and drops the oldest beyond `keep` (the error samples
  // keep fewer than the other queues).
  bridge::Future<void> append(QueueItem item, std::size_t keep = kDiagnosticsQueueMaxItems) const;
  // Drops every item whose "reportId", "recordId" or "sampleId" is `id`.
  bridge::Future<void> removeById(std::string id) const;
  bridge::Future<void> clear() const;

 private:
  DiagnosticsQueue(std::filesystem::path file, std::shared_ptr<shell::SerialQueue> chain)
      : file_(std::move(file)), chain_(std::move(chain)) {}

  std::filesystem::path file_;
  std::shared_ptr<shell::SerialQueue> chain_;
};

// The items of a queue file's text (the rule readAll applies).
std::vector<QueueItem> parseQueueText(const std::string& text);
// The compact JSON text of a list of items.
std::string queueText(const std::vector<QueueItem>& items);

}  // namespace vexo::app::tunnels
