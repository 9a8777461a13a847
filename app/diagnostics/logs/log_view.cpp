/*
 * Parses the buffer's lines for the viewer in a single pass, counting levels and collecting the
 * indices of the lines that pass the filter. It also turns a moment into a file name for an
 * export.
 */
#include "app/diagnostics/logs/log_view.hpp"

#include <chrono>
#include <utility>

#include "app/diagnostics/logs/logs_model.hpp"

namespace vexo::app::diagnostics {

// A line without a target never passes a module filter, while a query may still find it by its
// message.
bool passesLogFilter(const LogLine& line, const LogViewFilter& filter) {
  if (filter.level && line.level != *filter.level) return false;
  if (filter.module && line.target != filter.module) return false;
  if (filter.query.isEmpty()) return true;
  if (line.message.contains(filter.query, Qt::CaseInsensitive)) return true;
  return line.target && line.target->contains(filter.query, Qt::CaseInsensitive);
}

LogView buildLogView(std::vector<std::string> source, const LogViewFilter& filter) {
  LogView view;
  view.source = std::move(source);
  view.parsed.reserve(view.source.size());
  for (const std::string& text : view.source) {
    view.parsed.push_back(LogLine::parse(QString::fromStdString(text)));
    const LogLine& line = view.parsed.back();
    ++view.counts[levelIndex(line.level)];
    if (passesLogFilter(line, filter)) view.shown.push_back(static_cast<int>(view.parsed.size() - 1));
  }
  return view;
}

QString logExportFileName(common::Clock::TimePoint at) {
  // The buffer's own stamp, "2026-03-09 14:02:11.123", in the ISO form.
  QString stamp = QString::fromStdString(logTimestamp(at));
  // Index 10 is the space between date and time, so the stamp reads "2026-03-09T14-02-11-123"
  // after the replacements.
  stamp[10] = QLatin1Char('T');
  stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
  const auto since = at.time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          since - std::chrono::floor<std::chrono::milliseconds>(since))
                          .count();
  // The remainder below the millisecond, 1 to 999, is padded to three digits: 45 gives "-123045"
  // at the end.
  if (micros != 0) stamp += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return QStringLiteral("vexo-logs-") + stamp + QStringLiteral(".txt");
}

}  // namespace vexo::app::diagnostics
