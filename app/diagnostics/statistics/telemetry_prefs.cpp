/*
 * Reads and edits one JSON file that holds the statistics switch and what is kept under it. A
 * change passes through change() to changeMap, which reads the file, checks the switch if asked,
 * applies the edit and writes the whole map back, all as one step of the file's queue. Readers
 * await read() and pick their key from the map they get. The parse, switch and event-mark
 * functions work on a map or text alone, so they can be used without a file.
 */
#include "app/diagnostics/statistics/telemetry_prefs.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <QString>

#include "app/common/state_files.hpp"
#include "app/diagnostics/statistics/serialized_per_file.hpp"

namespace vexo::app::diagnostics {

namespace telemetry_prefs_detail {

// nlohmann takes a list made of pairs that start with a string as an object, so this is
// {"enabled": false} and not an array.
TelemetryMap switchedOff() { return TelemetryMap{{"enabled", false}}; }

// The path is taken by value, so the coroutine keeps its own copy while it is suspended.
bridge::Future<TelemetryMap> readMap(std::filesystem::path file) {
  auto reading = common::readTextWithRecovery(
      file, [](const QString& text) { return nlohmann::ordered_json::accept(text.toStdString()); });
  std::optional<QString> text;
  bool unreadable = false;
  // StateFileError alone is turned into "off"; other exceptions go on to the caller.
  try {
    text = co_await reading;
  } catch (const common::StateFileError&) {
    // Not a regular file, too large, not UTF-8: no switch can be read.
    unreadable = true;
  }
  if (unreadable) co_return switchedOff();
  co_return parseTelemetryPrefs(text ? std::optional<std::string>(text->toStdString()) : std::nullopt);
}

bridge::Future<void> writeMap(std::filesystem::path file, TelemetryMap map) {
  // The folder may have been removed since start-up; a failure here shows
  // as the write's own.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto writing = common::writeTextAtomically(file, QString::fromStdString(map.dump()));
  co_await writing;
}

// Has to run inside the file's queue: the read and the write are separate waits, and a change made
// between them would be lost. An unreadable file arrives here as {"enabled": false}, so an edit
// bound to the switch leaves it untouched, while setEnabled replaces it.
bridge::Future<void> changeMap(std::filesystem::path file, TelemetryPrefs::Edit edit, bool onlyWhenEnabled) {
  auto reading = readMap(file);
  TelemetryMap map = co_await reading;
  if (onlyWhenEnabled && !telemetryEnabled(map)) co_return;
  if (!edit(map)) co_return;
  auto writing = writeMap(file, std::move(map));
  co_await writing;
}

// A missing or non-array list counts as empty, and entries that are not text are passed over.
bool seenHas(const TelemetryMap& prefs, const std::string& eventId) {
  const auto it = prefs.find("autoEventSeen");
  if (it == prefs.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const TelemetryMap& v) { return v.is_string() && v.get<std::string>() == eventId; });
}

}  // namespace telemetry_prefs_detail

namespace tpd = telemetry_prefs_detail;

std::filesystem::path diagnosticsFolder(const std::filesystem::path& appSupport) {
  return appSupport / kDiagnosticsFolderName;
}

TelemetryMap parseTelemetryPrefs(const std::optional<std::string>& text) {
  if (!text) return TelemetryMap::object();
  // Checked before parsing, because the parser rejects an empty text and it would come out as
  // {"enabled": false} instead of an empty object.
  const bool blank = std::all_of(text->begin(), text->end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return TelemetryMap::object();
  // With exceptions turned off, a broken text gives a discarded value, which the next line
  // catches.
  TelemetryMap map = TelemetryMap::parse(*text, nullptr, false);
  if (map.is_discarded() || !map.is_object()) return tpd::switchedOff();
  return map;
}

bool telemetryEnabled(const TelemetryMap& prefs) {
  if (!prefs.is_object()) return false;
  const auto it = prefs.find("enabled");
  return it != prefs.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t autoEventWatermark(const TelemetryMap& prefs) {
  const auto it = prefs.find("autoEventWatermark");
  if (it == prefs.end() || !it->is_number_integer()) return 0;
  // A stored 9223372036854775808 is one above INT64_MAX; reading it as signed would give a
  // negative watermark, so it is held at INT64_MAX.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<std::int64_t>();
}

// With watermark 100 and seen ["a"], any event at 99 is counted, and so is "a" at 100; "b" at 100
// and any event at 101 are not.
bool autoEventCounted(const TelemetryMap& prefs, std::int64_t at, const std::string& eventId) {
  const std::int64_t watermark = autoEventWatermark(prefs);
  return at < watermark || (at == watermark && tpd::seenHas(prefs, eventId));
}

// From watermark 100 and seen ["a"], marking "b" at 100 gives ["a","b"], marking "c" at 101 gives
// watermark 101 and ["c"], and marking at 99 changes nothing. The old ids can go when the
// watermark moves, because earlier times read as counted without them.
void markAutoEvent(TelemetryMap& prefs, std::int64_t at, const std::string& eventId) {
  const std::int64_t watermark = autoEventWatermark(prefs);
  if (watermark < at) {
    prefs["autoEventWatermark"] = at;
    prefs["autoEventSeen"] = TelemetryMap::array({eventId});
    return;
  }
  if (watermark > at) return;
  if (!prefs.contains("autoEventSeen") || !prefs["autoEventSeen"].is_array())
    prefs["autoEventSeen"] = TelemetryMap::array();
  if (!tpd::seenHas(prefs, eventId)) prefs["autoEventSeen"].push_back(eventId);
  // Matters when no watermark is stored: it reads as 0, so an event at 0 arrives here and the key
  // is written for the first time.
  prefs["autoEventWatermark"] = at;
}

std::shared_ptr<TelemetryPrefs> TelemetryPrefs::open(const std::filesystem::path& appSupport) {
  const std::filesystem::path folder = diagnosticsFolder(appSupport);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return std::make_shared<TelemetryPrefs>(folder / kTelemetryPrefsName);
}

TelemetryPrefs::TelemetryPrefs(std::filesystem::path file) : file_(std::move(file)) {}

bridge::Future<TelemetryMap> TelemetryPrefs::read() const {
  // The step owns a copy of the path, so it does not depend on this object when its turn comes.
  return runSerializedPerFile(file_, [file = file_] { return tpd::readMap(file); });
}

bridge::Future<bool> TelemetryPrefs::isEnabled() const {
  auto reading = read();
  const TelemetryMap map = co_await reading;
  co_return telemetryEnabled(map);
}

bridge::Future<void> TelemetryPrefs::write(TelemetryMap map) const {
  return runSerializedPerFile(file_, [file = file_, map = std::move(map)] { return tpd::writeMap(file, map); });
}

bridge::Future<std::optional<DayStatistics>> TelemetryPrefs::readPeriod() const {
  auto reading = read();
  const TelemetryMap map = co_await reading;
  // A "period" left in a switched-off file is not handed out.
  if (!telemetryEnabled(map)) co_return std::nullopt;
  const auto it = map.find("period");
  if (it == map.end() || !it->is_object()) co_return std::nullopt;
  co_return DayStatistics::fromJson(*it);
}

bridge::Future<void> TelemetryPrefs::clearPeriod() const {
  // Works while statistics are off too; with no "period" to erase the edit answers false and the
  // write is saved.
  return change([](TelemetryMap& map) { return map.erase("period") > 0; }, false);
}

bridge::Future<void> TelemetryPrefs::storePeriod(DayStatistics day) const {
  return update([json = day.toJson()](TelemetryMap& map) {
    map["period"] = json;
    return true;
  });
}

bridge::Future<void> TelemetryPrefs::storePeriodAndMarkEvent(std::optional<DayStatistics> day, std::int64_t at,
                                                             std::string eventId) const {
  std::optional<StatisticsJson> json;
  if (day) json = day->toJson();
  // Day and mark go into the same write, so neither is stored without the other. Without a day,
  // the stored "period" stays as it is.
  return update([json = std::move(json), at, eventId = std::move(eventId)](TelemetryMap& map) {
    if (json) map["period"] = *json;
    markAutoEvent(map, at, eventId);
    return true;
  });
}

// Passes false for the switch check: through update() a switched-off file could never be turned
// on.
bridge::Future<void> TelemetryPrefs::setEnabled(bool on) const {
  return change(
      [on](TelemetryMap& map) {
        map["enabled"] = on;
        if (!on) {
          map.erase("period");
          map.erase("autoEventWatermark");
          map.erase("autoEventSeen");
        }
        return true;
      },
      false);
}

bridge::Future<std::optional<std::string>> TelemetryPrefs::crashMarker() const {
  auto reading = read();
  const TelemetryMap map = co_await reading;
  const auto it = map.find("crashMarker");
  if (it == map.end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

bridge::Future<void> TelemetryPrefs::setCrashMarker(std::string marker) const {
  return update([marker = std::move(marker)](TelemetryMap& map) {
    map["crashMarker"] = marker;
    return true;
  });
}

bridge::Future<void> TelemetryPrefs::update(Edit edit) const { return change(std::move(edit), true); }

// The switch is checked when the step runs, not when it is called, so a setCrashMarker called
// right after setEnabled(true) is stored.
bridge::Future<void> TelemetryPrefs::change(Edit edit, bool onlyWhenEnabled) const {
  return runSerializedPerFile(file_, [file = file_, edit = std::move(edit), onlyWhenEnabled] {
    return tpd::changeMap(file, edit, onlyWhenEnabled);
  });
}

}  // namespace vexo::app::diagnostics
