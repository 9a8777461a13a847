/*
 * Keeps the statistics consent in a JSON file and mirrors it in a switch for the UI. Reads and
 * changes pass through the one SerialQueue of a TelemetryPrefs, so the read, edit and write of a
 * change form a single step. All changes end in changeMap(), which demands stored consent unless
 * storeConsent() calls it. TelemetrySwitch shows the user's answer first and stores it afterwards,
 * with generation_ telling whether a newer answer came in between.
 */
#include "app/shell/telemetry_prefs.hpp"

#include <system_error>
#include <utility>

#include <QPointer>
#include <QString>

#include "app/common/state_files.hpp"
#include "app/shell/localized_texts.hpp"

namespace vexo::app::shell {

namespace telemetry_prefs_detail {

TelemetryMap refusedPrefs() { return TelemetryMap{{"enabled", false}}; }

bridge::Future<TelemetryMap> readMap(std::filesystem::path file) {
  // The check given here looks at JSON syntax only: "[1]" passes it and is refused later by
  // parseTelemetryPrefs(), which wants an object.
  auto reading = common::readTextWithRecovery(
      file, [](const QString& text) { return nlohmann::ordered_json::accept(text.toStdString()); });
  std::optional<QString> text;
  bool unreadable = false;
  try {
    text = co_await reading;
  } catch (const common::StateFileError&) {
    // Not a regular file, too large, not UTF-8: no consent can be read.
    unreadable = true;
  }
  if (unreadable) co_return refusedPrefs();
  co_return parseTelemetryPrefs(text ? std::optional<std::string>(text->toStdString()) : std::nullopt);
}

bridge::Future<void> changeMap(std::filesystem::path file, TelemetryPrefs::Edit edit, bool needsConsent) {
  auto reading = readMap(file);
  TelemetryMap map = co_await reading;
  // Consent is judged on the map read in this same step, so a refusal queued earlier already
  // counts here.
  if (needsConsent && !telemetryAllowed(map)) co_return;
  if (!edit(map)) co_return;
  // The error is dropped because a folder that could not be made shows up as a failed write below.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // dump() throws on a string that is not valid UTF-8; a crash marker like that fails the call
  // before anything is written.
  auto writing = common::writeTextAtomically(file, QString::fromStdString(map.dump()));
  co_await writing;
}

}  // namespace telemetry_prefs_detail

namespace tpd = telemetry_prefs_detail;

std::filesystem::path diagnosticsFolder(const std::filesystem::path& appSupport) {
  return appSupport / kDiagnosticsFolderName;
}

TelemetryMap parseTelemetryPrefs(const std::optional<std::string>& text) {
  if (!text) return TelemetryMap::object();
  bool blank = true;
  for (const char c : *text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
  if (blank) return TelemetryMap::object();
  // With exceptions off, a broken text such as "{" comes back as discarded, while "true" parses
  // but is no object; both end as a refusal.
  TelemetryMap map = TelemetryMap::parse(*text, nullptr, false);
  if (map.is_discarded() || !map.is_object()) return tpd::refusedPrefs();
  return map;
}

bool telemetryAllowed(const TelemetryMap& prefs) {
  if (!prefs.is_object()) return false;
  const auto it = prefs.find("enabled");
  // The type is tested before get<bool>(), which throws on other types; 1 or "true" therefore
  // reads as no.
  return it != prefs.end() && it->is_boolean() && it->get<bool>();
}

TelemetryPrefs::TelemetryPrefs(std::filesystem::path file)
    : file_(std::move(file)), chain_(std::make_shared<SerialQueue>()) {}

bridge::Future<TelemetryMap> TelemetryPrefs::read() const {
  // The step holds its own copy of the path, so it does not reach back into this object when its
  // turn comes.
  return runSerialized(*chain_, [file = file_] { return tpd::readMap(file); });
}

bridge::Future<bool> TelemetryPrefs::isEnabled() const {
  auto reading = read();
  const TelemetryMap map = co_await reading;
  co_return telemetryAllowed(map);
}

bridge::Future<std::optional<std::string>> TelemetryPrefs::crashMarker() const {
  auto reading = read();
  const TelemetryMap map = co_await reading;
  const auto it = map.find("crashMarker");
  if (it == map.end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

bridge::Future<void> TelemetryPrefs::setCrashMarker(std::string signature) const {
  return update([signature = std::move(signature)](TelemetryMap& map) {
    map["crashMarker"] = signature;
    return true;
  });
}

bridge::Future<void> TelemetryPrefs::clearPeriod() const {
  // erase() answers how many keys it removed, so a map without "period" gives false and the file
  // is not written.
  return update([](TelemetryMap& map) { return map.erase("period") > 0; });
}

bridge::Future<void> TelemetryPrefs::update(Edit edit) const { return change(std::move(edit), true); }

bridge::Future<void> TelemetryPrefs::storeConsent(bool enabled) const {
  // Runs without the consent check: on a first start the map is empty, and the check would keep
  // the first yes from ever being stored.
  return change(
      [enabled](TelemetryMap& map) {
        map["enabled"] = enabled;
        // Declining forgets the counted day and the marks of the automatic
        // choice's events counted so far.
        if (!enabled) {
          map.erase("period");
          map.erase("autoEventWatermark");
          map.erase("autoEventSeen");
        }
        return true;
      },
      false);
}

bridge::Future<void> TelemetryPrefs::change(Edit edit, bool needsConsent) const {
  return runSerialized(*chain_, [file = file_, edit = std::move(edit), needsConsent] {
    return tpd::changeMap(file, edit, needsConsent);
  });
}

std::shared_ptr<TelemetryPrefs> telemetryPrefsAtStart(const std::filesystem::path& appSupport) {
  const std::filesystem::path folder = diagnosticsFolder(appSupport);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return std::make_shared<TelemetryPrefs>(folder / kTelemetryPrefsName);
}

TelemetrySwitch::TelemetrySwitch(std::shared_ptr<TelemetryPrefs> prefs, LogSink log)
    : prefs_(std::move(prefs)), log_(std::move(log)) {}

bridge::Future<void> TelemetrySwitch::load() {
  // The switch may be destroyed while the read is awaited, so what is needed afterwards is copied
  // first and the switch itself is reached through the QPointer.
  QPointer<TelemetrySwitch> self(this);
  const int generation = generation_;
  std::shared_ptr<TelemetryPrefs> prefs = prefs_;
  LogSink log = log_;
  bool allowed = false;
  std::exception_ptr failure;
  try {
    auto reading = prefs->isEnabled();
    allowed = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("telemetry: the statistics switch was not read (" + errorTypeName(failure) + ")");
  if (!self) co_return;
  // A switch the user moved meanwhile stays as the user set it.
  if (self->generation_ == generation) self->enabled_ = allowed;
  emit self->changed();
}

bridge::Future<void> TelemetrySwitch::setEnabled(bool enabled) {
  QPointer<TelemetrySwitch> self(this);
  // With a quick yes (1) and no (2), a failed write of the yes finds 2 here and leaves the newer
  // answer alone.
  const int generation = ++generation_;
  std::shared_ptr<TelemetryPrefs> prefs = prefs_;
  LogSink log = log_;
  enabled_ = enabled;
  emit changed();
  std::exception_ptr failure;
  try {
    auto storing = prefs->storeConsent(enabled);
    co_await storing;
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the stored value
    // still has to be read back.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (log) log("telemetry: the statistics switch was not saved (" + errorTypeName(failure) + ")");
  // Stays false when the second read fails too, so the switch then shows off.
  bool stored = false;
  try {
    auto reading = prefs->isEnabled();
    stored = co_await reading;
  } catch (...) {
  }
  if (self && self->generation_ == generation) {
    self->enabled_ = stored;
    emit self->changed();
  }
  std::rethrow_exception(failure);
}

}  // namespace vexo::app::shell
