#pragma once
// "telemetry.json" in the "diagnostics" folder of the app's support folder:
// the statistics switch, today's day record ("period"), the marks of the
// automatic-group events counted so far and the last crash counted.
//
//   auto prefs = TelemetryPrefs::open(appSupport);
//   if (co_await prefs->isEnabled()) ...      // only after the user said yes
//   co_await prefs->setEnabled(true);
//
// Statistics are opt-in: they are on only when "enabled" is the JSON value
// true. A missing file, a missing key or any other value is off, so nothing
// is counted, stored or sent before the user's switch says so. A text that
// does not parse or is no object reads as {"enabled": false}.
//
// Every change reads, edits and writes the whole file (writeTextAtomically)
// in the file's chain (runSerializedPerFile); reads go through
// readTextWithRecovery.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/future.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"

namespace vexo::app::diagnostics {

using TelemetryMap = nlohmann::ordered_json;

inline constexpr char kDiagnosticsFolderName[] = "diagnostics";
inline constexpr char kTelemetryPrefsName[] = "telemetry.json";

// "<appSupport>/diagnostics".
std::filesystem::path diagnosticsFolder(const std::filesystem::path& appSupport);

// The map of a stored text: none or blank is an empty object; a text that
// does not parse, or is no object, is {"enabled": false}.
TelemetryMap parseTelemetryPrefs(const std::optional<std::string>& text);
// "enabled" is the JSON value true.
bool telemetryEnabled(const TelemetryMap& prefs);

class TelemetryPrefs {
 public:
  // The file "<appSupport>/diagnostics/telemetry.json"; creates the folder
  // (a failure shows at the first write).
  static std::shared_ptr<TelemetryPrefs> open(const std::filesystem::path& appSupport);
  explicit TelemetryPrefs(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The stored map (after every change of the file queued before).
  bridge::Future<TelemetryMap> read() const;
  bridge::Future<bool> isEnabled() const;
  // Creates the folder and writes the map, in the file's chain.
  bridge::Future<void> write(TelemetryMap map) const;

  // Today's record as stored: none when off, absent, not an object or
  // unreadable.
  bridge::Future<std::optional<DayStatistics>> readPeriod() const;
  bridge::Future<void> clearPeriod() const;
  // Stores the day as "period" while statistics are on; else nothing.
  bridge::Future<void> storePeriod(DayStatistics day) const;
  // One change: the day (when given and statistics are on) and the event's
  // mark: a later time moves the watermark with the id alone, the same time
  // adds the id to the seen list.
  bridge::Future<void> storePeriodAndMarkEvent(std::optional<DayStatistics> day, std::int64_t at,
                                               std::string eventId) const;

  // The user's switch: "enabled" as given; anything but on also drops the
  // day and the event marks ("crashMarker" stays).
  bridge::Future<void> setEnabled(bool on) const;

  // "crashMarker" when it is a text.
  bridge::Future<std::optional<std::string>> crashMarker() const;
  // Stores "crashMarker" while statistics are on.
  bridge::Future<void> setCrashMarker(std::string marker) const;

  // Reads, edits and writes in the file's chain, only while statistics are
  // on; an edit that answers false writes nothing. A failed write reaches
  // the caller.
  using Edit = std::function<bool(TelemetryMap&)>;
  bridge::Future<void> update(Edit edit) const;

 private:
  bridge::Future<void> change(Edit edit, bool onlyWhenEnabled) const;

  std::filesystem::path file_;
};

// The automatic-group event marks of the map.
std::int64_t autoEventWatermark(const TelemetryMap& prefs);
// Counted before: older than the watermark, or at it and in the seen list.
bool autoEventCounted(const TelemetryMap& prefs, std::int64_t at, const std::string& eventId);
void markAutoEvent(TelemetryMap& prefs, std::int64_t at, const std::string& eventId);

}  // namespace vexo::app::diagnostics
