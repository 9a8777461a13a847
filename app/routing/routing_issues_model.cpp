/*
 * Keeps the list of issues and tells what is new from what is merely still there. An issue is
 * identified by its kind and key, and a change to the list ends in `changed`, which viewers
 * follow. A new issue also goes into the unacknowledged set and, through count and raise, to the
 * statistics counter, whose names queue until attachHook supplies it. The per-connect issues that
 * a connect update found already listed are remembered in `knownBeforeCheck_`, and shouldCount
 * reads it so that lasting gaps are not counted again.
 */
#include "app/routing/routing_issues_model.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <algorithm>


namespace vexo::app::routing {

std::optional<std::string_view> counterNameOf(RoutingIssueKind kind) {
  switch (kind) {
    case RoutingIssueKind::downloadFailed:
      return "rule_list_download_failed";
    case RoutingIssueKind::entrySkipped:
      return "preset_entry_skipped";
    case RoutingIssueKind::failedInCore:
      return "rule_list_empty_in_core";
    case RoutingIssueKind::missingAtConnect:
      return "rule_list_missing_at_connect";
    case RoutingIssueKind::checkFailed:
    case RoutingIssueKind::cleanupFailed:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isPerConnectKind(RoutingIssueKind kind) {
  return kind == RoutingIssueKind::entrySkipped || kind == RoutingIssueKind::failedInCore ||
         kind == RoutingIssueKind::missingAtConnect;
}

RoutingIssuesModel::RoutingIssuesModel(shell::LogSink log, QObject* parent) : QObject(parent), log_(std::move(log)) {}

int RoutingIssuesModel::indexOf(RoutingIssueKind kind, const std::string& key) const {
  for (std::size_t k = 0; k < issues_.size(); ++k)
    if (issues_[k].kind == kind && issues_[k].key == key) return static_cast<int>(k);
  return -1;
}

bool RoutingIssuesModel::shouldCount(const RoutingIssue& issue) const {
  // The known set dates from the last connect update, so a gap listed before it, then resolved and
  // added again, comes back without being counted.
  return !isPerConnectKind(issue.kind) || !knownBeforeCheck_.contains({issue.kind, issue.key});
}

void RoutingIssuesModel::add(const RoutingIssue& issue) {
  if (indexOf(issue.kind, issue.key) >= 0) return;
  auto next = issues_;
  next.push_back(issue);
  issues_ = std::move(next);
  if (shouldCount(issue)) {
    count(issue.kind);
    // Kinds without a statistics name, such as checkFailed, still raise this number and wait to be
    // acknowledged.
    ++newIssueCount_;
    unacknowledged_.insert({issue.kind, issue.key});
  }
  emit changed();
}

void RoutingIssuesModel::resolve(RoutingIssueKind kind, const std::string& key) {
  const int at = indexOf(kind, key);
  if (at < 0) return;
  auto next = issues_;
  next.erase(next.begin() + at);
  issues_ = std::move(next);
  unacknowledged_.erase({kind, key});
  emit changed();
}

void RoutingIssuesModel::replaceConnectIssues(const std::vector<RoutingIssue>& reported) {
  std::set<IssueId> before;
  std::vector<RoutingIssue> next;
  for (const auto& issue : issues_) {
    if (isPerConnectKind(issue.kind)) before.insert({issue.kind, issue.key});
    else next.push_back(issue);
  }
  // shouldCount reads this set in the loop below, so it has to be replaced first; otherwise the
  // gaps of the connect before last would decide.
  knownBeforeCheck_ = std::move(before);
  bool counted = false;
  for (const auto& issue : reported) {
    // Compares with `next`, not `issues_`, so a gap reported twice in one update is listed once.
    const bool present = std::any_of(next.begin(), next.end(),
                                     [&](const RoutingIssue& i) { return i.kind == issue.kind && i.key == issue.key; });
    if (present) continue;
    next.push_back(issue);
    if (shouldCount(issue)) {
      count(issue.kind);
      unacknowledged_.insert({issue.kind, issue.key});
      counted = true;
    }
  }
  issues_ = std::move(next);
  // indexOf searches `issues_`, so the new list must be in place before this. A gap that persists
  // keeps its state: acknowledged stays acknowledged, and unacknowledged stays so too.
  std::erase_if(unacknowledged_, [this](const IssueId& id) { return indexOf(id.first, id.second) < 0; });
  // Three new gaps in one connect count three names but move this number by one.
  if (counted) ++newIssueCount_;
  emit changed();
}

std::vector<std::string> RoutingIssuesModel::pruneSources(const std::set<std::string>& inUse) {
  std::vector<std::string> removed;
  std::vector<RoutingIssue> next;
  for (const auto& issue : issues_) {
    const bool download = issue.kind == RoutingIssueKind::downloadFailed ||
                          issue.kind == RoutingIssueKind::missingAtConnect;
    if (download && !inUse.contains(issue.key)) {
      removed.push_back(issue.key);
      unacknowledged_.erase({issue.kind, issue.key});
    } else {
      next.push_back(issue);
    }
  }
  if (removed.empty()) return removed;
  issues_ = std::move(next);
  emit changed();
  return removed;
}

void RoutingIssuesModel::acknowledgeAll() {
  if (unacknowledged_.empty()) return;
  unacknowledged_.clear();
  emit changed();
}

void RoutingIssuesModel::attachHook(Counter counter) {
  counter_ = std::move(counter);
  if (!counter_) return;
  // Takes the queue out before raising, so it is empty whatever the counter does; a null counter
  // returned above and left the names waiting.
  const auto waiting = std::exchange(pendingCounterNames_, {});
  for (const auto& name : waiting) raise(name);
}

void RoutingIssuesModel::count(RoutingIssueKind kind) {
  const auto name = counterNameOf(kind);
  if (!name) return;
  if (counter_) {
    raise(std::string(*name));
    return;
  }
  // Names raised before start-up attached the counter wait, but not
  // without bound.
  if (pendingCounterNames_.size() < kMaxPendingCounterNames) pendingCounterNames_.emplace_back(*name);
}

void RoutingIssuesModel::raise(const std::string& name) {
  // A counter that fails (at once or later) is logged; counting never
  // throws into add.
  auto log = log_;
  // Captures copies of the sink and the name instead of `this`, since a late failure may arrive
  // after the model is gone.
  const auto logFailure = [log, name](const std::exception_ptr& error) {
    log("[routing-issues] counting " + name +
        " failed: " + diagnostics::redactUrls(diagnostics::errorLogText(error)).toStdString());
  };
  try {
    auto pending = counter_(name);
    pending.then([logFailure](const bridge::Future<void>& done) {
      try {
        done.get();
      } catch (...) {
        logFailure(std::current_exception());
      }
    });
  } catch (...) {
    logFailure(std::current_exception());
  }
}

void RoutingIssuesModel::bindTo(tunnels::ConnectRoutingHooks::Services& services) {
  services.addIssue = [this](const RoutingIssue& issue) { add(issue); };
  services.resolveIssue = [this](RoutingIssueKind kind, const std::string& key) { resolve(kind, key); };
  services.replaceConnectIssues = [this](const std::vector<RoutingIssue>& reported) { replaceConnectIssues(reported); };
}

}  // namespace vexo::app::routing
