#pragma once
// "Import from Happ": a dialog entry of the router that takes a happ://
// link or a Happ JSON payload, has the core make a preset of it through the
// presets list and closes with "Imported …" (4 s). While the import runs
// the field and both buttons are disabled; a failure (an empty text among
// them) shows under the field and the text stays as typed. The text is
// never logged.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <any>
#include <optional>

#include "app/bridge/future.hpp"
#include "app/shell/dialog_kit.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace vexo::app::shell {
class PresetsListModel;
class Router;
}  // namespace vexo::app::shell

namespace vexo::app::routing {

class HappImportDialog final : public shell::FieldDialog {
  Q_OBJECT

 public:
  static constexpr int kContentWidth = 640;

  HappImportDialog(shell::Router& router, shell::PresetsListModel& presets, QWidget* textsFrom);

  // The Import button's action; nothing while busy.
  bridge::Future<void> submit();

  QPlainTextEdit* field() const { return textField_; }
  QPushButton* importButton() const { return submit_; }

 private:
  void setBusy(bool on);
  void setError(std::optional<QString> text);

  QPointer<shell::PresetsListModel> presets_;
  QPlainTextEdit* textField_ = nullptr;
};

// Stacks the dialog on `router`; settles when it closes.
bridge::Future<std::any> showHappImportDialog(shell::Router& router, shell::PresetsListModel& presets,
                                              QWidget* textsFrom);

}  // namespace vexo::app::routing
