#pragma once
// The preset page's two actions on its editor model that reach the core:
// the Save button and the AI-services switch of a read-only preset. They
// answer with the app's snack bars (4 s) and apply nothing once `screen` is
// gone. Failures show userErrorText: a preset source's address may carry an
// access token, so web addresses never reach the screen.

#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/shell/presets_list_model.hpp"

namespace vexo::app::routing {

// The store step of the editor's save: the preset as edited under its
// stored name (a new name is checked first).
bridge::Future<void> storeEditedPreset(shell::PresetsListModel& presets, const PresetEditorModel& editor);

// The Save button: only while the editor is dirty; reloads the list after a
// save while the page is shown.
bridge::Future<void> savePresetAction(QWidget* screen, shell::PresetsListModel& presets, PresetEditorModel& editor);
// The AI-services switch of a read-only preset, stored at once; a failure
// shows "Save failed" and its reason.
bridge::Future<void> switchAiServicesAction(QWidget* screen, shell::PresetsListModel& presets,
                                            PresetEditorModel& editor, bool enabled);

}  // namespace vexo::app::routing
