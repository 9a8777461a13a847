#pragma once
// What the shell's dialogs are made of: the panel and its column, the
// title, plain wrapped labels, the row of buttons at the end, the filled
// button that turns into a ring while its action runs, the size a dialog
// asks for, closing a dialog only while it is the router's top entry, and
// the frame of a dialog around one field (`FieldDialog`).
//
//   auto* column = dialogColumn(this);
//   column->addWidget(dialogTitle(title, QStringLiteral("x-title"), this));
//   column->addLayout(dialogButtonRow({cancel, submit}));

#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

#include <any>
#include <initializer_list>
#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace vexo::app::shell {

class Router;

// The panel's column: 24 px at the sides and above, 20 below.
QVBoxLayout* dialogColumn(QWidget* panel, int spacing = 0);

// A wrapping label that never reads its text as markup.
QLabel* dialogLabel(const QString& text, const QString& name, QWidget* parent = nullptr);

// The title's font: the label's own, a fifth larger and demi-bold.
void setDialogTitleFont(QLabel* title);
// A dialogLabel with the title's font.
QLabel* dialogTitle(const QString& text, const QString& name, QWidget* parent = nullptr);

// The line that shows a failure under a dialog's field, in 12 px.
QLabel* dialogErrorLabel(const QString& name, QWidget* parent);
// Gives it the error colour of the look in force (call once shown): the
// theme's style sheet colours labels, so the colour goes in as a rule of
// its own.
void colourDialogError(QLabel* error);

// A dialog's text button (Cancel, Close).
QPushButton* dialogTextButton(const QString& text, const QString& name, QWidget* parent);
// The buttons in the order given, at the end of the row.
QHBoxLayout* dialogButtonRow(std::initializer_list<QPushButton*> buttons);

// A dialog's panel as the shell's dialogs draw it: the theme's surface in a
// rounded outline, over the whole widget (call from its paintEvent).
void paintDialogPanel(QWidget* panel);

// `width`, and as tall as the dialog's layout needs at that width.
QSize dialogSizeHint(const QWidget* dialog, int width);

// A dialog's filled button; while its action runs: no label, a 16 px ring
// with a 2 px stroke in the middle, and as wide as it was with the label.
class BusyRingButton final : public QPushButton {
 public:
  BusyRingButton(const QString& label, const QString& name, QWidget* parent);

  bool spinning() const { return spinning_; }
  // Busy, disabled and the ring; or enabled with the label back.
  void setBusy(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  bool spinning_ = false;
};

// A dialog entry around one field: a failure shows on the line under it,
// Cancel and a filled button that runs the action end it, and while that
// runs the field and both are disabled. The subclass builds the column
// and fills in the parts below.
class FieldDialog : public QWidget {
 public:
  bool busy() const { return busy_; }
  std::optional<QString> errorText() const { return errorText_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* errorLabel() const { return error_; }
  QSize sizeHint() const override;

 protected:
  // `width`: the panel's, content and its 24 px each side.
  FieldDialog(Router& router, int width);

  // The error in the look's colour and the focus in the field once shown.
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // Pops the router while this dialog is its top entry.
  void closeDialog();

  Router& router_;
  QWidget* field_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  BusyRingButton* submit_ = nullptr;
  bool busy_ = false;
  std::optional<QString> errorText_;

 private:
  int width_;
};

// Pops `router` with `result` while `dialog` is its top entry; something
// stacked later must not be closed in its place. True when it popped.
bool popDialogIfOnTop(Router& router, const QWidget* dialog, std::any result = {});
// The same for a widget inside the top dialog (or the dialog itself).
bool popDialogHolding(Router& router, const QWidget* inside, std::any result = {});

}  // namespace vexo::app::shell
