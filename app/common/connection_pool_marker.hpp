#pragma once
// The connection-pooling switch's look-up: pooling is off while the marker
// file "connection-pool-off" sits in the core's state folder (the core reads
// the same file when a tunnel starts).
//
//   checkConnectionPoolMarker(switchWidget, stateFolder,
//                             [=](bool off) { switchWidget->setChecked(off); });

#include <QObject>
#include <QString>

#include <functional>

namespace vexo::app::common {

inline constexpr const char* kConnectionPoolOffMarker = "connection-pool-off";

// The marker's path in `folder`: the folder, "/", the file name.
QString connectionPoolMarkerPath(const QString& folder);

// Whether the marker exists; false when it cannot be checked (no folder, no
// access), as if it did not exist.
bool connectionPoolMarkerExists(const QString& folder);

// Turns pooling off (true: the folder with its parents made, the marker
// written and flushed, an earlier one replaced) or on (false: the marker
// deleted when it is there). Fails with a filesystem_error.
void setConnectionPoolOff(const QString& folder, bool off);

// Checks once the current event is done and hands the answer to `apply`
// only while `shown` still exists.
void checkConnectionPoolMarker(QObject* shown, const QString& folder, std::function<void(bool)> apply);

}  // namespace vexo::app::common
