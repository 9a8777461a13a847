#pragma once
// Report sources over plain values for the tests: a log of N stamped lines,
// a crash text, counters and a shape, all answering at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/logs/logs_model.hpp"
#include "app/diagnostics/report/problem_report.hpp"

namespace vexo::app::diagnostics::report_test_support {

template <class T>
bridge::Future<T> readyValue(T value) {
  bridge::Promise<T> done;
  done.set_value(std::move(value));
  return done.future();
}

// "[INFO] line <i>" for i = 1..count (the buffer stamps them).
inline std::vector<std::string> stampedLines(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("[INFO] line " + std::to_string(i));
  return lines;
}

struct FakeReportInputs {
  std::vector<std::string> lines = stampedLines(3);
  std::vector<bridge::RedactionTarget> targets;
  std::optional<std::string> crash;
  std::optional<tunnels::ReportShape> shape;
  ReportCounters counters{2, 5};
};

inline ProblemReportSources fakeSources(std::shared_ptr<FakeReportInputs> inputs,
                                        std::shared_ptr<common::Clock> clock) {
  ProblemReportSources sources;
  // The buffer itself: the report asks it for its newest lines.
  auto logs = std::make_shared<LogsModel>(std::vector<LogsModel::Source>{}, clock, [](const std::string&) {});
  for (const std::string& line : inputs->lines) logs->appendLine(line);
  sources.lastLogLines = [logs](std::size_t count) { return logs->lastLines(count); };
  sources.redactionTargets = [inputs] { return readyValue(inputs->targets); };
  sources.crashLog = [inputs] { return readyValue(inputs->crash); };
  sources.appInfo = [] { return reportAppInfo(ReportBuild{"1.4.0", "1.0.8.14", "beta", "10.0.22631", true}); };
  sources.configInfo = [] { return reportConfigInfo(bridge::AppState{}); };
  sources.shape = [inputs] { return readyValue(inputs->shape); };
  sources.counters = [inputs] { return inputs->counters; };
  sources.clock = std::move(clock);
  sources.newId = [] { return std::string("6f1c2a9e-0d7b-4c1e-9a55-3b2f8e4d7c10"); };
  return sources;
}

}  // namespace vexo::app::diagnostics::report_test_support
