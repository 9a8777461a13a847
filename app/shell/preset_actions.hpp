#pragma once
// The routing screen's and preset view's actions that reach the core:
// duplicate, pull and delete (the editor's save and AI-services switch are
// app/routing's preset_editor_actions). They act on the PresetsListModel,
// ask through dialog entries of the screen's router, answer with the app's
// snack bars (4 s), and apply nothing once `screen` is gone. Failures show userErrorText: a preset source's address may carry
// an access token, so web addresses never reach the screen.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vexo::app::shell {

// "/preset/" and the id, percent-encoded as a path segment.
QString presetLocation(const std::string& presetId);

// A preset action's result in the app's snack bar, for 4 s.
void showPresetSnack(const QString& text);

// The duplicate action's question: a name, prefilled, under the reason a
// copy is needed (the preset's origin) when there is one; answers the
// trimmed text on its button or Enter, nothing on Cancel or a click outside.
class PresetNameDialog final : public QWidget {
  Q_OBJECT
 public:
  PresetNameDialog(Router& router, const QString& prefill, QWidget* textsFrom, const QString& explanation = {});
  QLineEdit* nameField() const { return field_; }
  // None without an explanation.
  QLabel* explanationLabel() const { return explanation_; }
  QPushButton* acceptButton() const { return accept_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void close(std::optional<QString> answer);
  Router& router_;
  QLineEdit* field_ = nullptr;
  QPushButton* accept_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* explanation_ = nullptr;
};

// The delete confirmation; answers true on its delete button only.
class PresetDeleteDialog final : public QWidget {
  Q_OBJECT
 public:
  PresetDeleteDialog(Router& router, const std::string& presetId, QWidget* textsFrom);
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void close(bool yes);
  Router& router_;
  QPushButton* delete_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Both as dialog entries of `router`: the name (none for no answer), yes.
bridge::Future<std::optional<QString>> askPresetName(Router& router, QString prefill, QWidget* textsFrom,
                                                     QString explanation = {});
bridge::Future<bool> confirmPresetDelete(Router& router, std::string presetId, QWidget* textsFrom);

// The duplicate of the stored preset `presetId`: asks for the name
// (prefilled "<shown name> (copy)", the shown name being the id unless
// given, with the origin's explanation when given), stores the copy, then
// "Created …" and the copy's page in place of the current one.
struct DuplicateQuestion {
  std::optional<QString> shownName;
  QString explanation;
};
bridge::Future<void> duplicatePresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId,
                                           DuplicateQuestion question = {});
// The "Pull" button of a preset with a remote source.
bridge::Future<void> pullPresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId);
// The delete button: asks, deletes, then "/routing".
bridge::Future<void> deletePresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId);

}  // namespace vexo::app::shell
