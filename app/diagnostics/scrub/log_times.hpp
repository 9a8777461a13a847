#pragma once
// The times of log lines about to leave the device: distances instead of
// wall-clock times, and the UTC day a sample belongs to.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace vexo::app::diagnostics {

// The lines with their buffer stamps ("2025-03-01 12:30:45.120 ") rewritten
// as the distance to the last stamped line ("-03:07.250 ") and every other
// clock time as "<t>"; same length as the input.
QStringList relativeLogTimes(const QStringList& lines);

// The UTC day of `now` as "YYYY-MM-DD".
QString utcDayStamp(const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace vexo::app::diagnostics
