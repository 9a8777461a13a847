#pragma once
// RoutingIssuesModel: the one list of routing issues (downloads that
// failed, sources missing or empty at a connect, skipped preset entries,
// checks and clean-ups that failed), kept by whoever noticed them and shown
// by the routing screen's card and the app-wide notice.
//
// Every issue counted as new raises the local statistics counter of its
// kind; names raised before the counter is attached wait (at most 100).
// Per-connect issues are listed anew by each connect's gap update, and one
// that persists from connect to connect is counted once. Nothing here is
// stored; the model lives as long as the process.

#include <QObject>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/routing_hooks.hpp"

namespace vexo::app::routing {

using tunnels::RoutingIssue;
using tunnels::RoutingIssueKind;

// The local statistics counter a new issue of the kind raises, if any.
std::optional<std::string_view> counterNameOf(RoutingIssueKind kind);
// Kinds each connect lists anew (entrySkipped, failedInCore, missingAtConnect).
bool isPerConnectKind(RoutingIssueKind kind);

class RoutingIssuesModel : public QObject {
  Q_OBJECT

 public:
  // Raises the local counter of the name; may fail at once or later.
  using Counter = std::function<bridge::Future<void>(const std::string& name)>;
  using IssueId = std::pair<RoutingIssueKind, std::string>;

  // At most this many counter names wait for the counter.
  static constexpr std::size_t kMaxPendingCounterNames = 100;

  explicit RoutingIssuesModel(shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);

  // A copy of the issues in the order they were added.
  std::vector<RoutingIssue> issues() const { return issues_; }
  int indexOf(RoutingIssueKind kind, const std::string& key) const;
  int newIssueCount() const { return newIssueCount_; }
  const std::vector<std::string>& pendingCounterNames() const { return pendingCounterNames_; }
  bool shouldCount(const RoutingIssue& issue) const;

  // Appends an issue that is not there yet (same kind and key), counts it
  // when new and notifies; an issue already there changes nothing.
  void add(const RoutingIssue& issue);
  // Removes the issue when present and notifies; otherwise nothing.
  void resolve(RoutingIssueKind kind, const std::string& key);
  // A connect's gaps: the per-connect issues are replaced by `reported`,
  // those present before the update are not counted again; one notification.
  void replaceConnectIssues(const std::vector<RoutingIssue>& reported);
  // Removes the download issues (downloadFailed, missingAtConnect) whose
  // source is not in `inUse`, notifying once; answers their keys.
  std::vector<std::string> pruneSources(const std::set<std::string>& inUse);

  // The Hide of the card: everything counted so far is acknowledged.
  void acknowledgeAll();
  bool hasUnacknowledged() const { return !unacknowledged_.empty(); }

  // Attaches the statistics counter and raises the waiting names in order.
  void attachHook(Counter counter);

  // The issues operations of the connect's routing hooks, bound to this
  // model (which must outlive them).
  void bindTo(tunnels::ConnectRoutingHooks::Services& services);

 signals:
  void changed();

 private:
  void count(RoutingIssueKind kind);
  void raise(const std::string& name);

  shell::LogSink log_;
  std::vector<RoutingIssue> issues_;
  std::set<IssueId> knownBeforeCheck_;
  std::set<IssueId> unacknowledged_;
  int newIssueCount_ = 0;
  Counter counter_;
  std::vector<std::string> pendingCounterNames_;
};

}  // namespace vexo::app::routing
