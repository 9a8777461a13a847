#include "app/common/connection_pool_marker.hpp"

#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <system_error>
#include <utility>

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

void checkConnectionPoolMarker(QObject* shown, const QString& folder, std::function<void(bool)> apply) {
  if (!shown || !apply) return;
  QTimer::singleShot(0, shown, [folder, apply = std::move(apply)] { apply(connectionPoolMarkerExists(folder)); });
}

}  // namespace vexo::app::common
