/*
 * Shows the short notices of the screen actions and puts their two kinds of question to the user.
 * Both asking functions find a router from the asking widget, build a card of labels and buttons,
 * hand it to the router and wait as coroutines for the value that a button pops. That value
 * travels as a std::any: a QString from the text dialog, a bool from the question. An answer that
 * is empty or of another type counts as a no, and so does having no router at all.
 */
#include "app/tunnels/control/action_dialogs.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <any>
#include <utility>

#include "app/common/wrap_row_layout.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::tunnels {

namespace action_dialogs_detail {

// Plain text keeps a name such as "<b>x</b>" on screen as typed instead of rendering it. The label
// is made without a parent, so the caller has to place it in a layout or a scroll area that takes
// it over.
QLabel* dialogLabel(const QString& text, const QString& name) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(name);
  return label;
}

// A dialog's title, in the theme's title style.
QLabel* titleLabel(const QString& text, const QString& name, const QWidget* item) {
  QLabel* label = dialogLabel(text, name);
  // The theme is looked up from the asking widget, because the new label is not in any widget tree
  // yet.
  label->setFont(shell::themeOf(item).text.titleMedium.font());
  return label;
}

// A button showing `label` as written: a button takes "&" as the mark of a
// shortcut letter ("Disconnect & Connect" would show "Disconnect _Connect").
QPushButton* literalButton(const QString& label) {
  auto* button = new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
  // Assistive tools get the label without the doubled "&".
  button->setAccessibleName(label);
  return button;
}

// Cancel and the confirming button, right-aligned, below the content; the
// confirming one goes on to a line of its own when both do not fit.
std::pair<QPushButton*, QPushButton*> addButtons(QVBoxLayout* column, const QString& name, const QString& cancelLabel,
                                                 const QString& confirmLabel, const char* confirmSuffix) {
  auto* cancel = literalButton(cancelLabel);
  cancel->setObjectName(name + QStringLiteral("-cancel"));
  // A text button answers no, the one filled button yes.
  cancel->setProperty("vexoKind", QStringLiteral("text"));
  auto* confirm = literalButton(confirmLabel);
  confirm->setObjectName(name + QLatin1String(confirmSuffix));
  confirm->setProperty("vexoKind", QStringLiteral("filled"));
  confirm->setDefault(true);
  auto* row = new common::WrapRowLayout(8);
  row->setAlignment(Qt::AlignRight);
  row->addWidget(cancel);
  row->addWidget(confirm);
  column->addLayout(row);
  // The callers unpack this pair by position, so the order must stay cancel first, confirm second.
  return {cancel, confirm};
}

}  // namespace action_dialogs_detail

using namespace action_dialogs_detail;

// An action can end when there is no messenger to show its notice; the text is then dropped
// without an error.
void showActionSnack(shell::ScaffoldMessengerKey* key, const QString& text, std::chrono::milliseconds duration) {
  if (key == nullptr) return;
  shell::ScaffoldMessenger* messenger = key->currentState();
  if (messenger == nullptr) return;
  shell::SnackBar bar;
  bar.text = text;
  bar.duration = duration;
  messenger->showSnackBar(std::move(bar));
}

shell::Router* actionRouterOf(const QWidget* item) {
  if (shell::Router* router = shell::pageRouter(item)) return router;
  return shell::globalRouter();
}

// `item` is used only before the wait, for the router and the theme, and `dialog` is the
// coroutine's own copy, so neither has to outlive the question on the caller's side.
bridge::Future<std::optional<QString>> askForText(QWidget* item, TextFieldDialog dialog) {
  shell::Router* router = actionRouterOf(item);
  if (router == nullptr) co_return std::nullopt;
  auto* content = new QWidget;
  content->setObjectName(dialog.name + QStringLiteral("-dialog"));
  auto* column = new QVBoxLayout(content);
  column->addWidget(titleLabel(dialog.title, dialog.name + QStringLiteral("-title"), item));
  auto* field = new QLineEdit(dialog.text);
  field->setObjectName(dialog.name + QStringLiteral("-field"));
  field->setPlaceholderText(dialog.fieldLabel);
  field->setAccessibleName(dialog.fieldLabel);
  column->addWidget(field);
  const auto [cancel, save] = addButtons(column, dialog.name, dialog.cancelLabel, dialog.confirmLabel, "-save");
  shell::styleAsDialogCard(content);
  // The empty std::any is what becomes nullopt below. With `content` as the context object, the
  // connection ends together with the dialog.
  QObject::connect(cancel, &QPushButton::clicked, content, [router] { router->pop(std::any{}); });
  // An emptied field still answers: "   " is trimmed to "" and comes back as an optional holding
  // an empty string, which the caller can tell from Cancel.
  const auto submit = [router, field] { router->pop(std::any(field->text().trimmed())); };
  QObject::connect(save, &QPushButton::clicked, content, submit);
  if (dialog.enterConfirms) QObject::connect(field, &QLineEdit::returnPressed, content, submit);
  auto answering = router->showDialog(content);
  // The focus is set after the dialog is shown and before the wait, since nothing below co_await
  // runs until the answer is there.
  field->setFocus(Qt::OtherFocusReason);
  const std::any answer = co_await answering;
  // any_cast matches the exact type only. If submit popped a std::string instead of a QString,
  // each confirmation would read as Cancel.
  const QString* text = std::any_cast<QString>(&answer);
  co_return text == nullptr ? std::nullopt : std::optional<QString>(*text);
}

bridge::Future<bool> askQuestion(QWidget* item, QuestionDialog dialog) {
  shell::Router* router = actionRouterOf(item);
  if (router == nullptr) co_return false;
  auto* content = new QWidget;
  content->setObjectName(dialog.name + QStringLiteral("-dialog"));
  auto* column = new QVBoxLayout(content);
  // A question may be its text alone.
  if (!dialog.title.isEmpty())
    column->addWidget(titleLabel(dialog.title, dialog.name + QStringLiteral("-title"), item));
  QLabel* text = dialogLabel(dialog.text, dialog.name + QStringLiteral("-text"));
  if (dialog.scrollText) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(dialog.name + QStringLiteral("-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The resizable content follows the width of the area, so the label wraps there and needs no
    // horizontal bar; above 320 pixels of height it scrolls.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(text);
    scroll->setMaximumHeight(320);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    column->addWidget(scroll, 1);
  } else {
    column->addWidget(text);
  }
  const auto [cancel, confirm] = addButtons(column, dialog.name, dialog.cancelLabel, dialog.confirmLabel, "-confirm");
  if (dialog.destructive) shell::markDestructive(confirm);
  shell::styleAsDialogCard(content);
  QObject::connect(cancel, &QPushButton::clicked, content, [router] { router->pop(std::any(false)); });
  QObject::connect(confirm, &QPushButton::clicked, content, [router] { router->pop(std::any(true)); });
  auto answering = router->showDialog(content);
  // The keys go to the question, not to the control under it that asked
  // (a second Return there would press it again); the default button
  // answers Return, as in a dialog window.
  confirm->setFocus(Qt::OtherFocusReason);
  // The log gets the dialog's name and the yes or no, not its title or text, which can carry names
  // from outside.
  shell::uiLog(QStringLiteral("dialog shown: ") + dialog.name);
  const std::any answer = co_await answering;
  const bool* yes = std::any_cast<bool>(&answer);
  shell::uiLog(QStringLiteral("dialog answered: ") + dialog.name +
               (yes != nullptr && *yes ? QStringLiteral(" yes") : QStringLiteral(" no")));
  co_return yes != nullptr&&* yes;
}

}  // namespace vexo::app::tunnels
