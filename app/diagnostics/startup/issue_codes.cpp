#include "app/diagnostics/startup/issue_codes.hpp"

#include <array>
#include <exception>
#include <utility>

#include "app/routing/routing_issues_model.hpp"

namespace vexo::app::diagnostics {

using bridge::Future;

bool isRuleListProblemCode(std::string_view code) {
  static constexpr std::array<std::string_view, 4> kCodes{"rule_list_download_failed", "rule_list_missing_at_connect",
                                                          "rule_list_empty_in_core", "preset_entry_skipped"};
  for (const auto known : kCodes)
    if (code == known) return true;
  return false;
}

Future<void> onRoutingIssueCode(std::string code, IssueCodeRecorders recorders) {
  std::exception_ptr failure;
  if (recorders.countRuleListError) {
    try {
      auto counting = recorders.countRuleListError(code);
      co_await counting;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (isRuleListProblemCode(code) && recorders.recordError) {
    try {
      auto recording = recorders.recordError(code, code, "rule_set");
      co_await recording;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void attachRoutingIssueCodes(routing::RoutingIssuesModel& issues, IssueCodeRecorders recorders) {
  issues.attachHook(
      [recorders = std::move(recorders)](const std::string& code) { return onRoutingIssueCode(code, recorders); });
}

}  // namespace vexo::app::diagnostics
