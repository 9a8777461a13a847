/*
 * Carries the preset page's edits to the core in coroutines that may outlive the page. The editor
 * model runs each store through a callback, which passes the value on to the PresetsListModel. The
 * page is held by a QPointer and checked after the store, before the list is reloaded or a snack
 * is shown. The list model is held by plain reference and pointer, so it must outlive the running
 * action.
 */
#include "app/routing/preset_editor_actions.hpp"

#include <QChar>
#include <QPointer>

#include <exception>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/texts/active_connection_texts.hpp"

namespace vexo::app::routing {

bridge::Future<void> storeEditedPreset(shell::PresetsListModel& presets, const PresetEditorModel& editor) {
  // Copied now: the page may go with its model while the core works.
  return presets.storeEdited(editor.toPreset(), editor.storedName());
}

bridge::Future<void> savePresetAction(QWidget* screen, shell::PresetsListModel& presets, PresetEditorModel& editor) {
  if (!editor.dirty()) co_return;
  QPointer<QWidget> shown(screen);
  shell::PresetsListModel* model = &presets;
  auto saving = editor.save([model](const PresetEditorModel& e) { return storeEditedPreset(*model, e); });
  const bool saved = co_await saving;
  // An unsuccessful save ends here without a reload, and so does one whose page has closed
  // meanwhile.
  if (!saved || !shown) co_return;
  try {
    auto reloading = presets.load();
    co_await reloading;
  } catch (...) {
    // The list keeps what it had; the next load shows the core's list.
  }
}

bridge::Future<void> switchAiServicesAction(QWidget* screen, shell::PresetsListModel& presets,
                                            PresetEditorModel& editor, bool enabled) {
  QPointer<QWidget> shown(screen);
  shell::PresetsListModel* model = &presets;
  std::exception_ptr failure;
  try {
    auto storing = editor.storeAiViaComss(
        enabled, [model](const std::string& name, bool on) { return model->storeAiViaComss(name, on); });
    co_await storing;
  } catch (...) {
    // Kept for after the block, where one check covers both success and a closed page; the texts
    // are looked up through the page, so it must still exist.
    failure = std::current_exception();
  }
  if (!failure || !shown) co_return;
  const auto& l = shell::localizedTexts(shown);
  shell::showPresetSnack(texts::saveFailed(l) + QLatin1Char('\n') + common::userErrorText(l, failure));
}

}  // namespace vexo::app::routing
