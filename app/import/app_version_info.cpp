// The package information, apart from the recognition helpers: the build
// date is this file's own definition, so a new date rebuilds only it.
#include <QCoreApplication>

#include "app/import/import_recognition.hpp"
#include "app/shell/restart_records.hpp"

#ifndef VEXO_PACKAGE_VERSION
#define VEXO_PACKAGE_VERSION ""
#endif
#ifndef VEXO_BUILD_DATE
#define VEXO_BUILD_DATE ""
#endif

namespace vexo::app::imports {

const AppVersionInfo& appVersionInfo() {
  static const AppVersionInfo info = [] {
    // The program's own version when it set one, else the project's.
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral(VEXO_PACKAGE_VERSION);
    return appVersionInfoOf(version, QString::fromStdString(shell::currentAppBuild()),
                            QDateTime::fromString(QStringLiteral(VEXO_BUILD_DATE), Qt::ISODate));
  }();
  return info;
}

}  // namespace vexo::app::imports
