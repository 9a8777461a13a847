#pragma once
// The one save-as of the UI: asks for a path with the router's save-as
// entry (a path field prefilled in the downloads folder, Cancel and Save;
// awaited, never a nested event loop), writes the text there and answers
// the path. The tunnel export, the log export and the problem report's
// save all go through it.
//
//   auto saving = saveTextAsOf(page)(page, {"txt", "log"}, title, "vexo-logs-….txt", text);
//   std::optional<QString> path = co_await saving;   // none: cancelled
//
// Tests put their own save-as into the page's provider scope
// (`SaveTextAsSlot`), so no dialog and no file is involved.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/bridge/future.hpp"

namespace vexo::app::tunnels {

// Asks for a path (none when cancelled), writes the text there and answers
// the path; a failed write fails.
using SaveTextAs = std::function<bridge::Future<std::optional<QString>>(QWidget* host, QStringList extensions,
                                                                        QString title, QString fileName, QString text)>;

// The router's save-as entry named "save-as". A path that ends in none of
// the allowed extensions gets the first one; the text is written with
// `writeSavedText`.
bridge::Future<std::optional<QString>> saveTextAs(QWidget* host, QStringList extensions, QString title,
                                                  QString fileName, QString text);

// Writes `text` as UTF-8 to `path` through a temporary beside it, flushed
// before the rename, so a failed write never leaves half a file under the
// name. The file is readable and writable by the user only (0600), also
// when it replaces an existing one: exports hold private keys and log
// lines. A failure throws.
void writeSavedText(const QString& path, const QString& text);

// A save-as put into a provider scope in place of the router's.
struct SaveTextAsSlot {
  SaveTextAs save;
};
// The save-as the host's scope provides, else `saveTextAs`.
SaveTextAs saveTextAsOf(const QWidget* host);

}  // namespace vexo::app::tunnels
