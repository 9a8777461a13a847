#include "app/routing/clash_preset_import.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/ui_log.hpp"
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
  // A new conversion starts from nothing: an old preview never stands for
  // a text that failed.
  converting_ = true;
  preview_.reset();
  error_.reset();
  emit changed();
  const QString trimmed = name.trimmed();
  const std::optional<std::string> chosen = trimmed.isEmpty() ? std::nullopt
                                                              : std::optional<std::string>(trimmed.toStdString());
  std::exception_ptr failure;
  std::optional<ConvertedPresetPreview> result;
  try {
    auto converting = api_.convertClashYamlToPreset(yaml.toStdString(), chosen);
    result = co_await converting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !shown) co_return;
  if (result) {
    preview_ = std::move(result);
    // The name the core chose fills an empty field.
    if (name.trimmed().isEmpty()) name = QString::fromStdString(preview_->id);
    shell::uiLog(QStringLiteral("clash import: converted"));
  } else {
    error_ = common::userErrorText(l, failure);
    shell::uiLog(QStringLiteral("clash import: the conversion failed (") +
                 QString::fromStdString(shell::errorTypeName(failure)) + QLatin1Char(')'));
    // The core's words may quote the pasted text: only for the tests.
    shell::uiTestLogLine(QStringLiteral("clash import: ") + *error_);
  }
  converting_ = false;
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
  std::string storedName;
  try {
    // A converted preset with an action outside the known names is refused
    // here rather than stored under a guessed one.
    auto made = PresetEditorModel::fromPreset(*preview_);
    if (!made) throw std::runtime_error(made.error());
    std::unique_ptr<PresetEditorModel> editor = std::move(*made);
    editor->rename(chosen);
    // A new preset: a stored preset's name is refused before the core.
    auto saving = presets_.storeNewPreset(editor->toPreset());
    editor->dispose();
    storedName = co_await saving;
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
                               texts::installedAlt(l, QString::fromStdString(storedName)));
      // In the import's place: back from the preset leads where the import
      // was opened from.
      if (shell::Router* router = shell::pageRouter(shown)) {
        if (router->canPop()) {
          router->pop();
          router->push(shell::presetLocation(storedName));
        } else {
          router->go(shell::presetLocation(storedName));
        }
      }
    }
    installing_ = false;
  }
  emit changed();
}

}  // namespace vexo::app::routing
