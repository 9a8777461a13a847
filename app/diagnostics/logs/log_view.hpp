#pragma once
// What the log viewer derives from the buffer on every rebuild, apart from
// any widget: the parsed lines, the count per level (over every line, not
// only the shown ones), and the lines that pass the three filters. Also the
// export's suggested file name.
//
//   LogView view = buildLogView(model.lines(), filter);
//   view.counts[index(LogLineLevel::error)] ... view.shown[i] → view.parsed[...]

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/diagnostics/logs/log_line.hpp"

namespace vexo::app::diagnostics {

struct LogViewFilter {
  std::optional<LogLineLevel> level;  // none: all; else exactly this level
  std::optional<QString> module;      // none: every target; else exactly this one
  QString query;                      // in the message or the target, any letter case

  bool operator==(const LogViewFilter&) const = default;
};

// A level's place in `LogView::counts` (the order of LogLineLevel).
constexpr std::size_t levelIndex(LogLineLevel level) { return static_cast<std::size_t>(level); }

struct LogView {
  std::vector<std::string> source;  // the lines shown from: the snapshot or a copy of the buffer
  std::vector<LogLine> parsed;      // one per source line, in order
  std::array<int, 6> counts{};      // per level, over `parsed`
  std::vector<int> shown;           // indices into `parsed` that pass the filter, in order

  int count(LogLineLevel level) const { return counts[levelIndex(level)]; }
};

bool passesLogFilter(const LogLine& line, const LogViewFilter& filter);
LogView buildLogView(std::vector<std::string> source, const LogViewFilter& filter);

// "vexo-logs-2026-03-09T14-02-11-123.txt": the local time in ISO 8601
// extended form with milliseconds (and microseconds when they are not
// zero), every ":" and "." as "-".
QString logExportFileName(common::Clock::TimePoint at);

}  // namespace vexo::app::diagnostics
