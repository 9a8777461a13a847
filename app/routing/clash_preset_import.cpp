#include "app/routing/clash_preset_import.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::routing {

ClashPresetImport::ClashPresetImport(const bridge::CoreApi& api, shell::PresetsListModel& presets, QObject* parent)
    : QObject(parent), api_(api), presets_(presets) {}

bridge::Future<void> ClashPresetImport::convert(QWidget* screen) {
  if (yaml.trimmed().isEmpty() || converting_) co_return;
  QPointer<QWidget> shown(screen);
  QPointer<ClashPresetImport> self(this);
  const auto& l = shell::localizedTexts(screen);
  converting_ = true;
  emit changed();
  const QString trimmed = name.trimmed();
  const std::optional<std::string> chosen =
      trimmed.isEmpty() ? std::nullopt : std::optional<std::string>(trimmed.toStdString());
  std::exception_ptr failure;
  std::optional<ConvertedPresetPreview> result;
  try {
    auto converting = api_.convertClashYamlToPreset(yaml.toStdString(), chosen);
    result = co_await converting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (result) {
    preview_ = std::move(result);
    error_.reset();
  } else {
    error_ = common::userErrorText(l, failure);
  }
  if (shown) converting_ = false;
  emit changed();
}

bridge::Future<void> ClashPresetImport::install(QWidget* screen) {
  if (!canInstall()) co_return;
  QPointer<QWidget> shown(screen);
  QPointer<ClashPresetImport> self(this);
  const auto& l = shell::localizedTexts(screen);
  installing_ = true;
  emit changed();
  const QString trimmed = name.trimmed();
  const std::string chosen = trimmed.isEmpty() ? preview_->id : trimmed.toStdString();
  std::exception_ptr failure;
  try {
    // A converted preset with an action outside the known names is refused
    // here rather than stored under a guessed one.
    auto made = PresetEditorModel::fromPreset(*preview_);
    if (!made) throw std::runtime_error(made.error());
    std::unique_ptr<PresetEditorModel> editor = std::move(*made);
    editor->rename(chosen);
    // A new preset: never stored, so a stored preset's name is refused.
    auto saving = presets_.storeEdited(editor->toPreset(), std::nullopt);
    editor->dispose();
    co_await saving;
    auto reloading = presets_.reload();
    co_await reloading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (shown) {
    if (failure) {
      tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                               texts::installFailed(l, common::userErrorText(l, failure)));
    } else {
      tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                               texts::installedAlt(l, QString::fromStdString(chosen)));
      if (shell::Router* router = shell::pageRouter(shown)) router->go(shell::presetLocation(chosen));
    }
    installing_ = false;
  }
  emit changed();
}

}  // namespace vexo::app::routing
