#include "app/diagnostics/logs/log_view.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace vexo::app::diagnostics {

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
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d-%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros / 1000));
  QString name = QStringLiteral("vexo-logs-") + QString::fromLatin1(stamp);
  if (const int rest = static_cast<int>(micros % 1000); rest != 0)
    name += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  return name + QStringLiteral(".txt");
}

}  // namespace vexo::app::diagnostics
