#pragma once
// "Add preset from URL": the dialog of the tunnel and preset lists that
// adds a routing preset by the address of its YAML file. A dialog entry of
// the router; it adds through the presets list model itself and closes
// once the list has reloaded. While an add runs the field and both buttons
// are disabled, so Enter pressed twice adds once; a failure shows under the
// field and the typed address stays.
//
//   router.showDialog(new PresetUrlDialog(router, presets, textsFrom));

#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/bridge/future.hpp"
#include "app/shell/dialog_kit.hpp"

class QLabel;
class QLineEdit;

namespace vexo::app::shell {

class PresetsListModel;
class Router;

class PresetUrlDialog final : public FieldDialog {
  Q_OBJECT

 public:
  // The content's width; the panel adds 24 px each side. A narrower
  // window narrows both (the router keeps 40 px free each side).
  static constexpr int kContentWidth = 540;
  static constexpr int kWidth = kContentWidth + 48;

  PresetUrlDialog(Router& router, PresetsListModel& presets, QWidget* textsFrom);

  // The add action; does nothing while busy. Completes when the add ended.
  bridge::Future<void> submit();

  QLineEdit* urlField() const { return urlField_; }
  QPushButton* addButton() const { return submit_; }

 private:
  void rebuild();

  QPointer<PresetsListModel> presets_;
  QLineEdit* urlField_ = nullptr;
  QWidget* errorGap_ = nullptr;
};

}  // namespace vexo::app::shell
