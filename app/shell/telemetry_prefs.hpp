#pragma once
// The user's consent to statistics and the small records kept with it:
// "telemetry.json" in the "diagnostics" folder of the app's support folder.
//
//   auto prefs = telemetryPrefsAtStart(appSupport);
//   TelemetrySwitch consent(prefs);
//   co_await consent.load();            // false until the user said yes
//   co_await consent.setEnabled(true);  // the only write of "enabled": true
//
// Consent is opt-in: a missing file, a missing key or anything but the JSON
// value true means no. Until the user's switch stored true, nothing is
// counted, queued or sent; every other write leaves "enabled" alone and
// happens only while consent is stored. A file that cannot be read or
// parsed, or is not an object, reads as {"enabled": false}; only the user's
// switch replaces it.
//
// Reads and writes run one after the other in the prefs' own chain, each
// write read-modify-write of the whole file through writeTextAtomically.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include <nlohmann/json.hpp>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

class SerialQueue;

using TelemetryMap = nlohmann::ordered_json;

inline constexpr char kDiagnosticsFolderName[] = "diagnostics";
inline constexpr char kTelemetryPrefsName[] = "telemetry.json";

// "<appSupport>/diagnostics".
std::filesystem::path diagnosticsFolder(const std::filesystem::path& appSupport);

// The map of a stored text: none or blank is an empty object; a text that
// does not parse, or is no object, is {"enabled": false}.
TelemetryMap parseTelemetryPrefs(const std::optional<std::string>& text);
// Consent: "enabled" is the JSON value true.
bool telemetryAllowed(const TelemetryMap& prefs);

class TelemetryPrefs {
 public:
  explicit TelemetryPrefs(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The stored map (after every change queued before).
  bridge::Future<TelemetryMap> read() const;
  bridge::Future<bool> isEnabled() const;
  // "crashMarker" when it is a text.
  bridge::Future<std::optional<std::string>> crashMarker() const;
  // Stores "crashMarker" while consent is stored; without consent nothing.
  bridge::Future<void> setCrashMarker(std::string signature) const;
  // Removes "period" while consent is stored.
  bridge::Future<void> clearPeriod() const;

  // Reads, edits and writes in the chain. Without stored consent the edit
  // is not run. An edit that answers false writes nothing. A failed write
  // reaches the caller; later steps run all the same.
  using Edit = std::function<bool(TelemetryMap&)>;
  bridge::Future<void> update(Edit edit) const;

  // The user's answer: stores "enabled" (true or false), whatever was
  // stored. Declining also drops the counted day ("period") and the
  // automatic-event marks ("autoEventWatermark", "autoEventSeen").
  bridge::Future<void> storeConsent(bool enabled) const;

 private:
  bridge::Future<void> change(Edit edit, bool needsConsent) const;

  std::filesystem::path file_;
  std::shared_ptr<SerialQueue> chain_;
};

// The prefs of "<appSupport>/diagnostics/telemetry.json"; creates the folder
// when it is missing (a failure shows at the first write).
std::shared_ptr<TelemetryPrefs> telemetryPrefsAtStart(const std::filesystem::path& appSupport);

// The statistics switch of the settings: enabled is false at creation and
// until load() read a stored consent.
class TelemetrySwitch : public QObject {
  Q_OBJECT

 public:
  explicit TelemetrySwitch(std::shared_ptr<TelemetryPrefs> prefs, LogSink log = defaultLogSink());

  bool enabled() const { return enabled_; }
  const std::shared_ptr<TelemetryPrefs>& prefs() const { return prefs_; }

  // Reads the stored consent; an unreadable file leaves the switch off.
  // Notifies in every case.
  bridge::Future<void> load();
  // The user's switch. Notifies before the write; when the write fails the
  // switch goes back to what is stored, notifies again and the failure
  // reaches the caller.
  bridge::Future<void> setEnabled(bool enabled);

 signals:
  void changed();

 private:
  std::shared_ptr<TelemetryPrefs> prefs_;
  LogSink log_;
  bool enabled_ = false;
  // Bumped by each setEnabled, so an older answer does not undo a newer one.
  int generation_ = 0;
};

}  // namespace vexo::app::shell
