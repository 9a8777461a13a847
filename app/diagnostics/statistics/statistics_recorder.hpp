#pragma once
// The one object through which the UI counts into today's DayStatistics,
// and the error recorder on top of it.
//
//   StatisticsRecorder recorder({.prefs = prefs, .resolveShape = ..., .enqueueDay = ...});
//   recorder.recordConnectStart(false, tunnelId);        // fire and forget
//   ErrorRecorder errors({.recorder = recorder, .sample = ..., .networkKind = ...});
//   co_await errors.record("ConnectFailed", text, "connect", {}, tunnelId);
//
// Every operation is one step of the recorder's chain: take the current day
// (none while statistics are off: stop), change it, store it. Nothing is
// cached between steps, so a change of date is found by the first step of
// the new date (and by rollOverAtStart). A failing step ends there; the
// chain goes on with the next one and the caller gets the failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"
#include "app/diagnostics/statistics/telemetry_prefs.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class SerialQueue;
}

namespace vexo::app::diagnostics {

// The identity of a distinct error of a day.
struct ErrorKey {
  // errorKeyHash of source "|" error class "|" signature.
  std::string key;
  std::string source;
  std::string errorClass;
  std::string signature;
  bool operator==(const ErrorKey&) const = default;
};

// A new error of the day: its key and the connection's shape, when known.
struct NewError {
  std::optional<StatisticsShape> shape;
  ErrorKey key;
};

// The 64-bit FNV-1a of the UTF-8 bytes, 16 lower-case hexadecimal digits.
std::string errorKeyHash(std::string_view text);
// The same hash as a signed number in lower-case hexadecimal ("-" before
// the digits when negative), padded with "0" on the left to 16 characters.
std::string crashMarkerHash(std::string_view text);
// The 32-bit FNV-1a over the UTF-16 code units, lower-case hexadecimal
// without leading zeros.
std::string memberHash(std::string_view memberKey);
// kind "|" reason, and "|" memberHash when the event names a member.
std::string autoEventId(std::string_view kind, std::string_view reason, const std::optional<std::string>& memberKey);

class StatisticsRecorder {
 public:
  struct Parts {
    using ShapeResolver = std::function<bridge::Future<std::optional<StatisticsShape>>(std::string key)>;

    std::shared_ptr<TelemetryPrefs> prefs;
    std::shared_ptr<common::Clock> clock = common::systemClock();
    // A tunnel id or member key to its shape; none when it has none.
    ShapeResolver resolveShape;
    // Queues a finished, non-empty day for upload.
    std::function<bridge::Future<void>(DayStatistics day)> enqueueDay;
    // The texts the scrubber hides in error messages.
    std::function<bridge::Future<std::vector<bridge::RedactionTarget>>()> redactionTargets;
    // The experiment names switched on now.
    std::function<std::set<std::string>()> featureTagsNow;
    shell::LogSink log = shell::defaultLogSink();
  };

  explicit StatisticsRecorder(Parts parts);

  const Parts& parts() const { return *parts_; }

  // ---- the day ----
  // Today's record, none while statistics are off. A stored day of another
  // date is cleared and, when not empty, queued first.
  bridge::Future<std::optional<DayStatistics>> currentDay() const;
  // Stores the day while statistics are on.
  bridge::Future<void> update(DayStatistics day) const;
  // At start-up: a stored day of another date is cleared and queued (when
  // not empty).
  bridge::Future<void> rollOverAtStart() const;
  // Adds the experiments on now to a stored day of today; makes no day.
  bridge::Future<void> noteExperiments() const;

  // ---- connects (by tunnel id) ----
  bridge::Future<void> recordConnectStart(bool automatic, std::string tunnelId) const;
  bridge::Future<void> recordConnectFailure(bool automatic, std::string errorClass, std::string tunnelId) const;
  bridge::Future<void> recordConnectSuccess(std::optional<std::int64_t> ms, std::string tunnelId) const;
  bridge::Future<void> recordAbandoned(bool automatic, std::string tunnelId) const;
  bridge::Future<void> recordDownloadCheck(bool cut, bool cellular, bool silent, std::string tunnelId) const;
  bridge::Future<void> recordInboundDeath() const;
  bridge::Future<void> recordCrash() const;
  // A code outside the rule-list problem codes changes nothing.
  bridge::Future<void> recordRuleListError(std::string code) const;

  // ---- network ----
  bridge::Future<void> recordNetworkSwitch(std::string formerKind, std::string newKind) const;
  bridge::Future<void> recordReconnectAfterSwitch(bool ok, std::int64_t ms) const;
  bridge::Future<void> recordNoInternetPeriod(std::int64_t seconds) const;

  // ---- the automatic group (event time in ms since the epoch, as the
  // core stamped it; each event counts once) ----
  bridge::Future<void> recordAutoSwitch(std::int64_t atMs, std::string reason, std::string memberKey) const;
  bridge::Future<void> recordAutoPause(std::int64_t atMs, std::string reason, std::string memberKey) const;
  bridge::Future<void> recordAutoResume(std::int64_t atMs, std::string memberKey) const;
  bridge::Future<void> recordAutoNoLive(std::int64_t atMs) const;
  // Clamped to 0..86400; not de-duplicated.
  bridge::Future<void> recordAutoHeld(std::int64_t seconds, std::string memberKey) const;

  // ---- corporate connections ----
  bridge::Future<void> recordCorporateSignIn() const;
  bridge::Future<void> recordCorporateSignedIn() const;
  bridge::Future<void> recordCorporateSignInCancelled() const;
  bridge::Future<void> recordCorporateSignInFailure(std::string kind) const;
  bridge::Future<void> recordCorporateConnected() const;
  bridge::Future<void> recordCorporateReconnect() const;
  bridge::Future<void> recordCorporateEnd(std::string reason) const;
  bridge::Future<void> recordCorporateChannel(std::string channel) const;

  // ---- errors (ErrorRecorder only) ----
  // Counts the error under its signature; the key and shape when the key
  // is new today, else none. A source outside kErrorSources fails with
  // std::invalid_argument.
  bridge::Future<std::optional<NewError>> recordError(std::string errorClass, std::string networkKind,
                                                      std::string message, std::string source,
                                                      std::optional<std::string> tunnelOrMember = {}) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const Parts> parts_;
};

class ErrorRecorder {
 public:
  // Takes an error sample of a new error (the report's ErrorSampler).
  using Sampler =
      std::function<bridge::Future<void>(std::string networkKind, std::optional<StatisticsJson> shape, ErrorKey key)>;
  struct Parts {
    std::shared_ptr<const StatisticsRecorder> recorder;
    Sampler sample;
    // The network kind now ("wifi", "mobile", ...).
    std::function<std::string()> networkKind;
  };

  explicit ErrorRecorder(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  // Counts the error and, when it is new today, has a sample taken; waits
  // for both. The network defaults to the current kind.
  bridge::Future<void> record(std::string errorClass, std::string message, std::string source,
                              std::optional<std::string> networkKind = {},
                              std::optional<std::string> tunnelOrMember = {}) const;

 private:
  std::shared_ptr<const Parts> parts_;
};

// What start-up fills in once the pieces that the recorder and the error
// recorder only point at exist (the report's queue of finished days, its
// error sampler and redaction targets). An empty slot does nothing.
struct StatisticsSlots {
  std::function<bridge::Future<void>(DayStatistics day)> enqueueDay;
  ErrorRecorder::Sampler sample;
  std::function<bridge::Future<std::vector<bridge::RedactionTarget>>()> redactionTargets;
};

// Replays pending event lines (JSON objects with "t" of "switch",
// "reconnect", "download" or "error"); anything else is skipped.
bridge::Future<void> replayPendingStatisticsEvents(const StatisticsRecorder& recorder, const ErrorRecorder& errors,
                                                   std::vector<std::string> lines,
                                                   std::function<std::string()> currentNetworkKind);

}  // namespace vexo::app::diagnostics
