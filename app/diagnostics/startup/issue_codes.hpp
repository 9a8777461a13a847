#pragma once
// The hook the routing-issues model reports every issue code to: the code
// is counted in the local statistics, and a rule-list problem is also
// recorded as an error (so its first occurrence of a day is sampled).
//
// The statistics come in as function values (the recorder's operations),
// so the hook stands alone in tests and start-up attaches it once the
// recorder exists.

#include <functional>
#include <string>
#include <string_view>

#include "app/bridge/future.hpp"

namespace vexo::app::routing {
class RoutingIssuesModel;
}

namespace vexo::app::diagnostics {

// "rule_list_download_failed", "rule_list_missing_at_connect",
// "rule_list_empty_in_core", "preset_entry_skipped".
bool isRuleListProblemCode(std::string_view code);

struct IssueCodeRecorders {
  // StatisticsRecorder::recordRuleListError (which ignores other codes).
  std::function<bridge::Future<void>(std::string code)> countRuleListError;
  // ErrorRecorder::record(error class, message, source).
  std::function<bridge::Future<void>(std::string errorClass, std::string message, std::string source)> recordError;
};

// Counts the code, then records a rule-list problem as an error with the
// code as class and message and the source "rule_set". Both run; the first
// failure reaches the caller (the model logs it).
bridge::Future<void> onRoutingIssueCode(std::string code, IssueCodeRecorders recorders);

// Installs the hook on the model, which hands it the codes it kept before,
// each on its own, and every later one.
void attachRoutingIssueCodes(routing::RoutingIssuesModel& issues, IssueCodeRecorders recorders);

}  // namespace vexo::app::diagnostics
