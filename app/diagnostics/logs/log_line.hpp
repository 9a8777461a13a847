#pragma once
// One stored log line split into time, level, module and message, for the
// log viewer's filters, counts and rows.
//
//   LogLine line = LogLine::parse(QString::fromStdString(stored));
//   if (line.level == LogLineLevel::error) ...
//
// Parsing never fails: a line without a readable level word gets
// LogLineLevel::unknown and keeps its text as the message. Terminal escape
// sequences are removed first, so a coloured level word still counts.

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace vexo::app::diagnostics {

// The core's five levels in their order, then the lines without a level.
enum class LogLineLevel { error, warn, info, debug, trace, unknown };

inline constexpr std::array<LogLineLevel, 6> kLogLineLevels = {LogLineLevel::error, LogLineLevel::warn,
                                                               LogLineLevel::info,  LogLineLevel::debug,
                                                               LogLineLevel::trace, LogLineLevel::unknown};

// "ERROR", "WARN" or "WARNING", "INFO", "DEBUG", "TRACE" in any letter case;
// anything else is unknown.
LogLineLevel logLineLevelFromWord(QStringView word);
// The viewer's fixed label: "ERROR" ... "TRACE"; empty for unknown.
QString logLineLevelLabel(LogLineLevel level);

struct LogLine {
  std::optional<QString> timestamp;  // as written at the start of the line
  LogLineLevel level = LogLineLevel::unknown;
  std::optional<QString> target;  // the module or component
  QString message;                // never empty

  static LogLine parse(const QString& raw);
  // The time stamp without its fractional seconds; none without a stamp.
  std::optional<QString> shortTime() const;

  bool operator==(const LogLine&) const = default;
};

}  // namespace vexo::app::diagnostics
