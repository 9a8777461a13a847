#pragma once
// The start-up check that the stored active preset still exists: a preset
// deleted from the core (another install, a damaged folder) must not stay
// active in the app state.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

using ListPresets = std::function<bridge::Future<std::vector<bridge::PresetSummary>>()>;
// Clears the active preset through the core and the app state (the presets
// list model's setActive with none).
using ClearActivePreset = std::function<bridge::Future<void>()>;

// The core's presets (list_presets).
ListPresets listPresetsForCheck(const bridge::CoreApi& core);

// When the app state names an active preset the list does not hold, clears
// it (by default through AppStateModel::setActivePreset). A failure is
// logged "ensureActivePreset failed: " with the short error text; never
// fails.
bridge::Future<void> ensureActivePreset(AppStateModel& appState, ListPresets listPresets, ClearActivePreset clear = {},
                                        LogSink log = defaultLogSink());

}  // namespace vexo::app::shell
