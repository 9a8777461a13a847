#include "app/tunnels/control/connection_statistics.hpp"

#include <algorithm>
#include <exception>

#include <QString>


namespace vexo::app::tunnels {

namespace connection_statistics_detail {

constexpr std::int64_t kMaxHeldSecondsPerFlush = 86400;

// Runs one change in the recorder's queue; a failure of the recorder is
// logged and kept from the caller.
bridge::Future<void> applyChange(const StatisticsRecorder& recorder, std::string operation,
                                 StatisticsRecorder::Change change) {
  if (!recorder.update) co_return;
  shell::LogSink log = recorder.log;
  std::exception_ptr failure;
  try {
    auto running = recorder.update(std::move(change));
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("statistics: " + operation + " was not recorded (" + shell::errorTypeName(failure) + ")");
}

bridge::Future<bool> settledFlag(bool value) {
  bridge::Promise<bool> done;
  done.set_value(value);
  return done.future();
}

// Looks the tunnel's shape up and edits its record; no shape leaves the day
// alone. A plain coroutine: its arguments live in its frame.
bridge::Future<bool> editShapeRecord(std::function<bridge::Future<std::optional<ShapeSummary>>(std::string)> shapeOf,
                                     std::string tunnelId, std::function<void(ConnectionShapeStatistics&)> edit,
                                     DayStatistics& day) {
  if (!shapeOf) co_return false;
  auto looking = shapeOf(tunnelId);
  const std::optional<ShapeSummary> shape = co_await looking;
  if (!shape) co_return false;
  edit(day.shape(*shape));
  co_return true;
}

StatisticsRecorder::Change shapeChange(const StatisticsRecorder& recorder, std::string tunnelId,
                                       std::function<void(ConnectionShapeStatistics&)> edit) {
  return [shapeOf = recorder.shapeOf, tunnelId = std::move(tunnelId), edit = std::move(edit)](DayStatistics& day) {
    return editShapeRecord(shapeOf, tunnelId, edit, day);
  };
}

}  // namespace connection_statistics_detail

namespace csd = connection_statistics_detail;

std::size_t handshakeBucket(std::int64_t ms) {
  const auto& bounds = ConnectionShapeStatistics::kHandshakeBounds;
  for (std::size_t i = 0; i < bounds.size(); ++i)
    if (ms < bounds[i]) return i;
  return bounds.size();
}

ConnectionShapeStatistics& DayStatistics::shape(const ShapeSummary& summary) {
  for (auto& [key, record] : shapes)
    if (key == summary) return record;
  shapes.emplace_back(summary, ConnectionShapeStatistics{});
  return shapes.back().second;
}

const ConnectionShapeStatistics* DayStatistics::findShape(const ShapeSummary& summary) const {
  for (const auto& [key, record] : shapes)
    if (key == summary) return &record;
  return nullptr;
}

bridge::Future<void> recordAttempt(const StatisticsRecorder& recorder, bool automatic, std::string tunnelId) {
  return csd::applyChange(recorder, "the attempt",
                          csd::shapeChange(recorder, std::move(tunnelId), [automatic](ConnectionShapeStatistics& s) {
                            ++(automatic ? s.autoAttempts : s.manualAttempts);
                          }));
}

bridge::Future<void> recordFailure(const StatisticsRecorder& recorder, bool automatic, std::string errorClass,
                                   std::string tunnelId) {
  std::string errorKey = QString::fromStdString(errorClass).trimmed().toStdString();
  return csd::applyChange(
      recorder, "the failure",
      csd::shapeChange(recorder, std::move(tunnelId), [automatic, errorKey](ConnectionShapeStatistics& s) {
        ++(automatic ? s.autoFailures : s.manualFailures);
        if (!errorKey.empty()) ++s.errorClasses[errorKey];
      }));
}

bridge::Future<void> recordHandshake(const StatisticsRecorder& recorder, std::optional<std::int64_t> ms,
                                     std::string tunnelId) {
  if (!ms) return shell::settledFuture();
  const std::size_t bucket = handshakeBucket(*ms);
  return csd::applyChange(recorder, "the handshake time",
                          csd::shapeChange(recorder, std::move(tunnelId), [bucket](ConnectionShapeStatistics& s) {
                            ++s.handshakeMs[bucket];
                          }));
}

bridge::Future<void> recordAbandoned(const StatisticsRecorder& recorder, bool automatic, std::string tunnelId) {
  return csd::applyChange(recorder, "the abandoned attempt",
                          csd::shapeChange(recorder, std::move(tunnelId), [automatic](ConnectionShapeStatistics& s) {
                            ++(automatic ? s.autoAbandoned : s.manualAbandoned);
                          }));
}

bridge::Future<void> countInboundDeath(const StatisticsRecorder& recorder) {
  return csd::applyChange(recorder, "the inbound death", [](DayStatistics& day) {
    ++day.inboundDeaths;
    return csd::settledFlag(true);
  });
}

bridge::Future<void> countCrash(const StatisticsRecorder& recorder) {
  return csd::applyChange(recorder, "the crash", [](DayStatistics& day) {
    ++day.crashes;
    return csd::settledFlag(true);
  });
}

bridge::Future<void> addHeldSeconds(const StatisticsRecorder& recorder, std::int64_t seconds, std::string member) {
  const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, csd::kMaxHeldSecondsPerFlush);
  return csd::applyChange(recorder, "the held time",
                          [clamped, member = std::move(member)](DayStatistics& day) {
                            if (clamped == 0) return csd::settledFlag(false);
                            day.heldSeconds[member] += clamped;
                            return csd::settledFlag(true);
                          });
}

StatisticsHooks statisticsHooksOf(StatisticsRecorder recorder) {
  auto shared = std::make_shared<const StatisticsRecorder>(std::move(recorder));
  StatisticsHooks hooks;
  hooks.recordAttempt = [shared](bool automatic, const std::string& id) { return recordAttempt(*shared, automatic, id); };
  hooks.recordFailure = [shared](bool automatic, const std::string& errorClass, const std::string& id) {
    return recordFailure(*shared, automatic, errorClass, id);
  };
  hooks.recordHandshake = [shared](std::optional<std::int64_t> ms, const std::string& id) {
    return recordHandshake(*shared, ms, id);
  };
  hooks.recordAbandoned = [shared](bool automatic, const std::string& id) {
    return recordAbandoned(*shared, automatic, id);
  };
  hooks.countInboundDeath = [shared] { return countInboundDeath(*shared); };
  return hooks;
}

}  // namespace vexo::app::tunnels
