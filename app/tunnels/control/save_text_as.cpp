#include "app/tunnels/control/save_text_as.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::tunnels {

bridge::Future<std::optional<QString>> saveTextAs(QWidget* host, QStringList extensions, QString title,
                                                  QString fileName, QString text) {
  const texts::AppLocalizations& l = shell::localizedTexts(host);
  // The suggestion is a folder that is there: the downloads folder is named
  // by the desktop's settings even where it was never made.
  QString folder = QDir::homePath();
  for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation}) {
    const QString candidate = QStandardPaths::writableLocation(location);
    if (!candidate.isEmpty() && QFileInfo(candidate).isDir()) {
      folder = candidate;
      break;
    }
  }
  auto asking = askForText(host, TextFieldDialog{.name = QStringLiteral("save-as"),
                                                 .title = title,
                                                 .text = QDir(folder).filePath(fileName),
                                                 .fieldLabel = title,
                                                 .cancelLabel = texts::cancelAlt(l),
                                                 .confirmLabel = texts::saveAlt(l)});
  std::optional<QString> path = co_await asking;
  if (!path || path->isEmpty()) co_return std::nullopt;
  // The file type follows the allowed extensions: a path without one of
  // them gets the first.
  const bool allowed = std::any_of(extensions.begin(), extensions.end(), [&](const QString& extension) {
    return path->endsWith(QLatin1Char('.') + extension, Qt::CaseInsensitive);
  });
  if (!extensions.isEmpty() && !allowed) *path += QLatin1Char('.') + extensions.front();
  writeSavedText(*path, text);
  co_return path;
}

void writeSavedText(const QString& path, const QString& text) {
  QSaveFile file(path);
  const QByteArray bytes = text.toUtf8();
  // The temporary is private from its creation; the permissions are set
  // again before the rename because the save file would otherwise give a
  // new file the umask's default (0644 for most users).
  const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly) || file.write(bytes) != bytes.size() ||
      !file.commit()) {
    throw std::runtime_error("the file could not be written: " + file.errorString().toStdString());
  }
  // An existing file keeps its own permissions through the save file: make
  // the replaced one private too.
  if (!QFile::setPermissions(path, ownerOnly)) {
    throw std::runtime_error("the file's permissions could not be set");
  }
}

SaveTextAs saveTextAsOf(const QWidget* host) {
  if (const auto* slot = shell::findModel<SaveTextAsSlot>(host); slot != nullptr && slot->save) return slot->save;
  return &saveTextAs;
}

}  // namespace vexo::app::tunnels
