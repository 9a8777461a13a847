#pragma once
// "appearance.json": the appearance choices as stored, and the one routine
// by which the appearance model makes a change visible and durable. The
// listeners hear of a change at once (the app repaints without waiting for
// the disk); the file is written in the background, one write after the
// other, so it always ends with the values of the last change.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::common {

struct AppearanceSettings {
  AppThemeMode mode = AppThemeMode::dark;
  AppAccent accent = AppAccent::mint;
  AppDensity density = AppDensity::standard;
  bool showThroughput = true;
  bool showActivity = true;
  bool autoExplained = false;
  bool operator==(const AppearanceSettings&) const = default;
};

// The file's text: one compact JSON object, keys in the order "mode",
// "accent", "density", "showThroughput", "showActivity", "autoExplained".
std::string encodeAppearance(const AppearanceSettings& settings);

// Takes from a stored text what it holds: each known name of the three
// choices, each switch that is a JSON boolean; anything else keeps the
// value in `settings`. False (and nothing changed) for a text that is not a
// JSON object. Names are matched with enumByName.
bool applyStoredAppearance(std::string_view text, AppearanceSettings& settings);

// The save queue of one appearance model.
class AppearanceSaveChain {
 public:
  using FileGetter = std::function<std::filesystem::path()>;
  // Writes the whole text atomically; fails its future (or throws) on failure.
  using Writer = std::function<bridge::Future<void>(const std::filesystem::path&, const QString&)>;
  using Logger = std::function<void(const std::string&)>;

  // `write` defaults to writeTextAtomically, `log` to the UI debug log.
  explicit AppearanceSaveChain(FileGetter file, Writer write = {}, Logger log = {});
  AppearanceSaveChain(const AppearanceSaveChain&) = delete;
  AppearanceSaveChain& operator=(const AppearanceSaveChain&) = delete;

  // Encodes `settings` now and queues the write behind the previous one.
  // A failure is logged ("[AppearanceModel] could not save: <error>") and
  // ends that write only; it never reaches the caller.
  void enqueue(const AppearanceSettings& settings);
  // The last queued save: settled once it has finished or failed.
  const bridge::Future<void>& pendingSave() const { return pendingSave_; }

 private:
  FileGetter file_;
  Writer write_;
  Logger log_;
  bridge::Future<void> pendingSave_;
};

// Notifies the listeners, then queues the write of what `settings` holds
// now, and returns without waiting.
void saveAppearance(const AppearanceSettings& settings, const std::function<void()>& notify,
                    AppearanceSaveChain& chain);

}  // namespace vexo::app::common
