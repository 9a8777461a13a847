/*
 * Compares the stored active preset with the core's list and clears it when it is missing; any
 * exception on the way ends in one log line.
 */
#include "app/shell/active_preset_check.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <QPointer>

#include <algorithm>


namespace vexo::app::shell {

ListPresets listPresetsForCheck(const bridge::CoreApi& core) {
  // Holds a reference, so the core must outlive the returned function.
  return [&core] { return core.listPresets(); };
}

bridge::Future<void> ensureActivePreset(AppStateModel& appState, ListPresets listPresets, ClearActivePreset clear,
                                        LogSink log) {
  QPointer<AppStateModel> state(&appState);
  std::exception_ptr failure;
  try {
    auto listing = listPresets();
    const std::vector<bridge::PresetSummary> presets = co_await listing;
    // The model may have gone or its preset changed during the wait, so both are read only now.
    if (!state || !state->activePresetId) co_return;
    const std::string active = *state->activePresetId;
    const bool present = std::ranges::any_of(presets, [&](const bridge::PresetSummary& p) { return p.id == active; });
    if (!present) {
      auto clearing = clear ? clear() : state->setActivePreset(std::nullopt);
      co_await clearing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("ensureActivePreset failed: " + diagnostics::errorLogText(failure).toStdString());
}

}  // namespace vexo::app::shell
