#pragma once
// What the statistics count outside the connection control: a crash of the
// previous run (from the core's panic log), the roll of a finished day into
// the upload queue, the automatic choice's events and the time held on each
// server. Every hook first asks the stored consent (telemetry.json): without
// it nothing is counted, marked or queued.
//
//   TelemetryStatistics stats({.prefs = prefs, .recorder = recorder, ...});
//   stats.rollDayAtStart();                  // start-up, not awaited
//   checkCrashMarkerAtStart(stats, panicLog);
//   stats.recordAutoEvent(at, "switched", apply, {.reason = "slow", ...});
//
// The crash signature and the event keys are what telemetry.json keeps to
// count a crash or an event once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/telemetry_prefs.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {

// The 64-bit FNV-1a of the text's bytes as a signed number in lower-case
// hexadecimal ("-" and the magnitude when negative), padded with "0" on the
// left to 16 characters.
std::string crashSignature(std::string_view text);
// The 32-bit FNV-1a of the UTF-16 code units of `text`, lower-case
// hexadecimal without padding.
std::string serverNameHash(std::u16string_view text);
// kind "|" reason (empty when none), and "|" the server's hash when the
// event names one.
std::string autoEventKey(std::string_view kind, const std::optional<std::string>& reason,
                         const std::optional<std::string>& server);

// Counted before: older than "autoEventWatermark", or at it with the key in
// "autoEventSeen". A watermark that is no integer reads as 0.
bool autoEventSeen(const TelemetryMap& prefs, std::int64_t at, const std::string& key);
// Moves the watermark to `at` with the key alone, adds the key at the same
// time, leaves a newer watermark alone.
void markAutoEventSeen(TelemetryMap& prefs, std::int64_t at, const std::string& key);

// The UTC date "YYYY-MM-DD" of the time.
std::string utcDayText(common::Clock::TimePoint at);
// A stored day counts something: any number other than 0 in it.
bool periodHasCounts(const TelemetryMap& period);

// The reasons counted per event kind.
inline const std::vector<std::string> kCountedPauseReasons{"handshake", "freeze"};
inline const std::vector<std::string> kCountedSwitchReasons{"connect", "paused", "slow", "suspect", "marked"};

struct AutoEventOptions {
  bool countServer = true;
  std::optional<std::string> server;
  std::optional<std::string> reason;
  // When set, only these reasons count (a missing reason is "").
  std::optional<std::vector<std::string>> countedReasons;
};

// Changes the day's automatic-choice counters; the bucket is the server's
// description when the event counts a server.
using AutoEventApply = std::function<void(tunnels::AutoChoiceStatistics&, const std::optional<std::string>& bucket)>;

class TelemetryStatistics {
 public:
  struct Parts {
    std::shared_ptr<TelemetryPrefs> prefs;
    // The day record; its update runs only while a day is counted.
    tunnels::StatisticsRecorder recorder;
    // The statistics key of a server (a tunnel id); none: not counted.
    std::function<std::optional<std::string>(const std::string& server)> describe;
    // The day records waiting for upload ("telemetry-queue.json").
    std::optional<tunnels::DiagnosticsQueue> telemetryQueue;
    std::shared_ptr<common::Clock> clock = common::systemClock();
    // The JSON of a day as "period" stores it; none leaves "period" to the
    // recorder's own save.
    std::function<TelemetryMap(const tunnels::DayStatistics&)> dayJson;
    LogSink log = defaultLogSink();
  };

  explicit TelemetryStatistics(Parts parts);

  const Parts& parts() const { return *parts_; }

  // Adds one crash to the current day.
  bridge::Future<void> countCrash() const;
  // With consent: a stored "period" of another UTC day is cleared and, when
  // it counts anything, queued with "_queuedAt" (and a "recordId").
  bridge::Future<void> rollDayAtStart() const;
  // Counts an event once per (time, key); see autoEventSeen.
  bridge::Future<void> recordAutoEvent(std::int64_t at, std::string kind, AutoEventApply apply,
                                       AutoEventOptions options = {}) const;
  // Clamps to 0..86400 and adds to the server's held time.
  bridge::Future<void> addServerSeconds(std::int64_t seconds, std::string server) const;

 private:
  std::shared_ptr<const Parts> parts_;
  // The events' seen test and mark run as one step each.
  std::shared_ptr<SerialQueue> events_;
};

// The core's panic log: its whole text, or none when the core names no
// file, the file is missing or anything fails.
using PanicLogReader = std::function<bridge::Future<std::optional<std::string>>()>;
PanicLogReader corePanicLogReader(const bridge::CoreApi& api);
inline constexpr std::uint64_t kPanicLogMaxBytes = 8u * 1024u * 1024u;

// Once per start: with consent, a non-blank panic log whose signature is not
// the stored "crashMarker" is marked and counted.
bridge::Future<void> checkCrashMarkerAtStart(const TelemetryStatistics& stats, PanicLogReader readPanicLog);

}  // namespace vexo::app::shell
