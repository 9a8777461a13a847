#pragma once
// What the screen actions of this folder share: their snack bars through
// the app's messenger key, and their two small dialog shapes as navigator
// entries of the item's router (awaited, never a nested event loop). Texts
// from outside (names, titles) are shown as plain text only.
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {
class Router;
class ScaffoldMessengerKey;
}  // namespace vexo::app::shell

namespace vexo::app::tunnels {

// Results and failures stay 4 s.
inline constexpr std::chrono::milliseconds kActionNoticeShownFor{4000};

// A snack bar with `text`; nothing without a key or an attached messenger.
void showActionSnack(shell::ScaffoldMessengerKey* key, const QString& text,
                     std::chrono::milliseconds duration = kActionNoticeShownFor);

// The page router above `item`, else the root application's; none before
// the root application starts.
shell::Router* actionRouterOf(const QWidget* item);

// A dialog with a title, a one-line field and Cancel / confirm buttons.
// The object names are `name` + "-dialog", "-title", "-field", "-cancel"
// and "-save". The field has the keys when it opens; Enter confirms unless
// `enterConfirms` is off.
struct TextFieldDialog {
  QString name;
  QString title;
  QString text;        // the field's first text
  QString fieldLabel;  // placeholder and accessible name
  QString cancelLabel;
  QString confirmLabel;
  bool enterConfirms = true;
};
// The field's text trimmed; none for Cancel, a click outside or no router.
bridge::Future<std::optional<QString>> askForText(QWidget* item, TextFieldDialog dialog);

// A question with a title (none when empty), a text and Cancel / confirm
// buttons ("-dialog", "-title", "-text", "-cancel", "-confirm").
struct QuestionDialog {
  QString name;
  QString title;
  QString text;
  QString cancelLabel;
  QString confirmLabel;
  // A long text scrolls between the title and the buttons.
  bool scrollText = false;
  // The confirming button removes something: the danger fill, not the accent.
  bool destructive = false;
};
// True only for the confirming button.
bridge::Future<bool> askQuestion(QWidget* item, QuestionDialog dialog);

}  // namespace vexo::app::tunnels
