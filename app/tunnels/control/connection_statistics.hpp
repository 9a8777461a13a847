#pragma once
// The local statistics as the connection control feeds them: per day and
// connection shape how connects went (never by tunnel id or address), the
// dead inbound listeners, the network transitions, the reconnect cycles and
// the time held on each automatic member.
//
// The day record and its file belong to the logs-and-statistics code; here
// the recorder is a pair of function values start-up binds to it:
//
//   StatisticsRecorder recorder{.update = ..., .shapeOf = ...};
//   controller.statisticsRecorder = statisticsHooksOf(recorder);
//
// Every operation runs as one change in the recorder's queue and never
// fails: a failure inside the recorder stays there (logged once per call).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/connection_shape.hpp"

namespace vexo::app::tunnels {

// One shape's counters of one day. The members carry the day file's keys,
// in the file's order.
struct ConnectionShapeStatistics {
  static constexpr std::array<std::int64_t, 4> kHandshakeBounds{100, 300, 1000, 3000};

  std::int64_t manualAttempts = 0;
  std::int64_t manualFailures = 0;
  std::int64_t autoAttempts = 0;
  std::int64_t autoFailures = 0;
  std::int64_t manualAbandoned = 0;
  std::int64_t autoAbandoned = 0;
  std::int64_t downloadChecks = 0;
  std::int64_t downloadCuts = 0;
  std::int64_t downloadChecksCellular = 0;
  std::int64_t downloadCutsCellular = 0;
  std::int64_t downloadCutsSilent = 0;
  std::map<std::string, std::int64_t> errorClasses;
  // Under 100 ms, 300 ms, 1000 ms, 3000 ms, and 3000 ms or more.
  std::array<std::int64_t, 5> handshakeMs{};

  bool operator==(const ConnectionShapeStatistics&) const = default;
};

// The index of the handshake bucket of `ms`: the first bound greater than
// it, the last bucket when none is.
std::size_t handshakeBucket(std::int64_t ms);

// The automatic choice's events of one day: switches and pauses by
// reason, resumes, times no member was live, and the events per server
// (the recorder's description of the server).
struct AutoChoiceStatistics {
  std::map<std::string, std::int64_t> switches;
  std::map<std::string, std::int64_t> pauses;
  std::int64_t resumed = 0;
  std::int64_t noLive = 0;
  std::map<std::string, std::int64_t> serverEvents;

  bool operator==(const AutoChoiceStatistics&) const = default;
};

// What this chapter changes of one day's statistics.
struct DayStatistics {
  // Shapes in the order they were first counted that day.
  std::vector<std::pair<ShapeSummary, ConnectionShapeStatistics>> shapes;
  std::int64_t inboundDeaths = 0;
  // Network transitions by key: previous label ">" new label, or "any>none".
  std::map<std::string, std::int64_t> networkTransitions;
  // Reconnect cycles by outcome and by duration bucket (under 1000 ms,
  // 3000 ms, 10000 ms, or more).
  std::int64_t reconnectSuccesses = 0;
  std::int64_t reconnectFailures = 0;
  std::array<std::int64_t, 4> reconnectDurations{};
  // The automatic choice: held seconds per server (member entry id).
  std::map<std::string, std::int64_t> heldSeconds;
  // Crashes of earlier runs noticed at start.
  std::int64_t crashes = 0;
  AutoChoiceStatistics autoChoice;

  // The shape's record, added with zero counters when missing.
  ConnectionShapeStatistics& shape(const ShapeSummary& summary);
  // The shape's record or none.
  const ConnectionShapeStatistics* findShape(const ShapeSummary& summary) const;

  bool operator==(const DayStatistics&) const = default;
};

struct StatisticsRecorder {
  // A change of the current day; answers whether it changed anything (only
  // then is the day stored).
  using Change = std::function<bridge::Future<bool>(DayStatistics& day)>;

  // Runs the change on the current day after every earlier change has
  // finished, then stores the day. While local statistics are off there is
  // no current day and the change is not run. The day stays valid until the
  // change's future settles.
  std::function<bridge::Future<void>(Change)> update;
  // The connection shape of a tunnel id; none when it has none.
  std::function<bridge::Future<std::optional<ShapeSummary>>(std::string tunnelId)> shapeOf;
  // Where a failed change is logged (by its error's type name).
  shell::LogSink log;
};

// "autoAttempts" + 1 when automatic, else "manualAttempts" + 1.
bridge::Future<void> recordAttempt(const StatisticsRecorder& recorder, bool automatic, std::string tunnelId);
// "autoFailures" or "manualFailures" + 1; a non-blank error class (trimmed)
// also counts in "errorClasses".
bridge::Future<void> recordFailure(const StatisticsRecorder& recorder, bool automatic, std::string errorClass,
                                   std::string tunnelId);
// The bucket of the milliseconds + 1; nothing without a value.
bridge::Future<void> recordHandshake(const StatisticsRecorder& recorder, std::optional<std::int64_t> ms,
                                     std::string tunnelId);
// "autoAbandoned" or "manualAbandoned" + 1.
bridge::Future<void> recordAbandoned(const StatisticsRecorder& recorder, bool automatic, std::string tunnelId);
// The day's "inboundDeaths" + 1; no shape is looked up.
bridge::Future<void> countInboundDeath(const StatisticsRecorder& recorder);
// The day's "crashes" + 1.
bridge::Future<void> countCrash(const StatisticsRecorder& recorder);
// Clamps the seconds to 0..86400 and, when not 0, adds them to the member's
// held seconds (the record made when missing).
bridge::Future<void> addHeldSeconds(const StatisticsRecorder& recorder, std::int64_t seconds, std::string member);

// The controller's statistics hooks over the recorder: what start-up
// installs as ActiveZaviraController::statisticsRecorder.
StatisticsHooks statisticsHooksOf(StatisticsRecorder recorder);

}  // namespace vexo::app::tunnels
