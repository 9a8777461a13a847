#include "app/common/connection_pool_marker.hpp"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace vexo::app::common {

QString connectionPoolMarkerPath(const QString& folder) {
  return folder + QLatin1Char('/') + QString::fromLatin1(kConnectionPoolOffMarker);
}

bool connectionPoolMarkerExists(const QString& folder) {
  if (folder.isEmpty()) return false;
  std::error_code ec;
  const bool found = std::filesystem::exists(std::filesystem::path(connectionPoolMarkerPath(folder).toStdString()), ec);
  return !ec && found;
}

void setConnectionPoolOff(const QString& folder, bool off) {
  const std::filesystem::path dir(folder.toStdString());
  const std::filesystem::path marker = dir / kConnectionPoolOffMarker;
  if (!off) {
    std::filesystem::remove(marker);  // absent: nothing to do
    return;
  }
  std::filesystem::create_directories(dir);
  QFile file(QString::fromStdString(marker.string()));
  const QByteArray text =
      "Vexo Zavira: the HTTP/2 connection pool is off for new connections while this file is here.\n";
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush() ||
      ::fsync(file.handle()) != 0)
    throw std::filesystem::filesystem_error("the marker could not be written", marker,
                                            std::make_error_code(std::errc::io_error));
}

void checkConnectionPoolMarker(QObject* shown, const QString& folder, std::function<void(bool)> apply) {
  if (!shown || !apply) return;
  QTimer::singleShot(0, shown, [folder, apply = std::move(apply)] { apply(connectionPoolMarkerExists(folder)); });
}

}  // namespace vexo::app::common
