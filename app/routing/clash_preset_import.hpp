#pragma once
// The state and actions of the Clash preset import screen: the YAML and
// name fields, the converted preview, the error text and the converting
// and installing flags. Convert asks the core; install stores the preview
// through the presets list and opens the stored preset's page. Results
// that arrive after the screen closed change nothing shown.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/routing/preset_cards.hpp"
#include "app/shell/presets_list_model.hpp"

namespace vexo::app::routing {

class ClashPresetImport final : public QObject {
  Q_OBJECT

 public:
  ClashPresetImport(const bridge::CoreApi& api, shell::PresetsListModel& presets, QObject* parent = nullptr);

  QString yaml;
  QString name;
  const std::optional<ConvertedPresetPreview>& preview() const { return preview_; }
  const std::optional<QString>& error() const { return error_; }
  bool converting() const { return converting_; }
  bool installing() const { return installing_; }
  bool canInstall() const { return preview_.has_value() && !converting_ && !installing_; }

  // Nothing for a blank YAML; else the core's conversion with the trimmed
  // name (none when empty), or the failure's user text as the error.
  bridge::Future<void> convert(QWidget* screen);
  // Stores the preview under the trimmed name (else the preview's own),
  // refusing a stored preset's name before the core; then "Installed …"
  // and "/preset/<id>", or "Install failed: …".
  bridge::Future<void> install(QWidget* screen);

 signals:
  void changed();

 private:
  const bridge::CoreApi& api_;
  shell::PresetsListModel& presets_;
  std::optional<ConvertedPresetPreview> preview_;
  std::optional<QString> error_;
  bool converting_ = false;
  bool installing_ = false;
};

}  // namespace vexo::app::routing
