#pragma once
// What the menu of a saved tunnel does once an entry is chosen: rename,
// duplicate, share as QR code, export and delete.
//
//   auto context = zaviraItemContextOf(row);        // models from the scope
//   co_await runZaviraItemAction(row, entry, "export", context);
//
// Every action runs on the UI loop and checks after each wait that the item
// widget is still there before it shows anything or goes on; an action whose
// item has gone stops silently. Snack bars need a messenger; without one the
// action completes without a message. The dialogs are navigator entries of
// the shell's router, awaited, never a nested event loop; tests replace them
// through `ZaviraItemDialogs`.
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/save_text_as.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
class Router;
class ScaffoldMessengerKey;
}  // namespace vexo::app::shell

namespace vexo::app::tunnels {

class ActiveZaviraController;
class AutoEntries;
class ZaviraListModel;
class ZaviraStore;

// The menu's values, in menu order (a divider sits before "delete").
inline constexpr const char* kZaviraMenuValues[] = {"rename", "duplicate", "share_qr", "export", "delete"};

// The entry's custom name when set, else its display name.
QString zaviraShownName(const ZaviraEntry& entry);
// "conf" for WireGuard, "yaml" for Clash.
QString zaviraExportExtension(ZaviraKind kind);
// The proposed file name of an export: the shown name with the characters
// Windows refuses in names (\ / : * ? " < > |) and every control character
// (U+0000-U+001F, U+007F-U+009F) as "_", trimmed; a stem left empty or made
// of dots only (".", "..", which name folders) becomes "tunnel"; then "."
// and the extension.
QString zaviraExportFileName(const QString& shownName, ZaviraKind kind);

// The dialogs the actions await. Each default is a navigator entry on the
// item's router (see routerZaviraItemDialogs); a missing one answers as a
// cancel.
struct ZaviraItemDialogs {
  // Prefilled with the shown name; the trimmed text or none.
  std::function<bridge::Future<std::optional<QString>>(QWidget* item, QString shownName)> rename;
  // True only for the confirming answer.
  std::function<bridge::Future<bool>(QWidget* item, QString title)> confirmDelete;
  // The QR code of a configuration text; settles when it closes.
  std::function<bridge::Future<void>(QWidget* item, QString text, QString title)> showQr;
  // The shared save-as (`saveTextAs`): the path, none when cancelled.
  SaveTextAs saveTextAs;
};

// The picture of a QR code for the share dialog; none draws no picture (the
// dialog still offers "Copy text").
using QrImageMaker = std::function<std::optional<QImage>(const QString& text)>;

// The router's dialogs: rename ("Rename tunnel", a "Display name" field,
// Cancel and Save, Enter saves), delete ("Delete tunnel?", Cancel and
// Delete), the QR code (title, picture, "Copy text", which copies the text
// and shows "Zavira config copied to clipboard" for 3 s) and the save-as
// entry (a path field in the downloads folder, Cancel and Save). Names and
// texts from outside are shown as plain text only.
ZaviraItemDialogs routerZaviraItemDialogs(QrImageMaker qrImage = {});

// Everything an action reaches. Models may be missing (null); what needs a
// missing one does nothing.
struct ZaviraItemContext {
  ZaviraListModel* list = nullptr;
  // Where the configuration texts are read.
  ZaviraStore* store = nullptr;
  ActiveZaviraController* controller = nullptr;
  shell::AppStateModel* appState = nullptr;
  AutoEntries* autoEntries = nullptr;
  ZaviraItemDialogs dialogs;
  // Where the snack bars go; none: no messages.
  shell::ScaffoldMessengerKey* messenger = nullptr;
  // Goes to a location (the delete's "/"); none: the action stays.
  std::function<void(const QString& location)> go;
  shell::LogSink log = shell::defaultLogSink();
};

// The context of an item from its provider scope: the list model, the
// store (else the controller's), the controller, the app state and the automatic entries, the dialogs the scope
// provides (else the router's), the app's messenger and the item's router.
ZaviraItemContext zaviraItemContextOf(QWidget* item);

// The five actions. Failures other than the export's and the automatic
// entries' sync reach the caller (the toolkit's error log).
bridge::Future<void> renameZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context);
bridge::Future<void> duplicateZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context);
bridge::Future<void> shareZaviraQr(QWidget* item, ZaviraEntry entry, ZaviraItemContext context);
bridge::Future<void> exportZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context);
bridge::Future<void> deleteZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context);
// The action of a menu value; an unknown value does nothing.
bridge::Future<void> runZaviraItemAction(QWidget* item, ZaviraEntry entry, QString value, ZaviraItemContext context);

}  // namespace vexo::app::tunnels
