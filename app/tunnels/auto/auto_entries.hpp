#pragma once
// AutoEntries: the automatic entries of every subscription, kept in step
// with the subscription's plain entries. Each automatic entry is a Clash
// entry of the store whose text is an engine YAML with an automatic group
// over several of the subscription's servers; the core builds that YAML,
// this service only decides which entries stand, with which members, and
// writes, marks or deletes them through the ZaviraStore.
//
// Three kinds, by the entry's AutoGroupInfo:
//   all       "auto-<sub>"            every single-server entry (only when
//                                      no operator entry stands)
//   operator  "auto-<sub>~<group>"    one per declared server group
//   balancer  "auto-<sub>~b<entry>"   one per plain entry whose own text
//                                      declares a url-test "PROXY" group
// The id is also the key of the core's automatic-group memory.
//
// Every run (a sync of one subscription, the full sync, the prune alone) is
// one task of the service's serial chain, so two runs never interleave; the
// store's own lock orders each change. Failures of the background steps log
// one line ("[AutoEntries] ...", URLs masked) and leave the stored entries
// as they were; failures of the store itself end the run and reach the
// caller.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/store/refresh_plan.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

// ---- Ids and the marker ----

// The item key every automatic entry carries.
inline constexpr std::string_view kAutoItemKey = "vexo-auto";
// The name every automatic entry is put back to (the user's own name is its
// customName, which the sync never touches).
inline constexpr std::string_view kAutoDisplayName = "Auto";

bool isAutoEntry(const ZaviraEntry& entry);
// Neither automatic nor marked removed from its subscription (either kind).
bool isLivePlainEntry(const ZaviraEntry& entry);
std::optional<std::string> entrySubscriptionId(const ZaviraEntry& entry);
std::optional<EntryTime> entryRemovedFromSubAt(const ZaviraEntry& entry);
// The group part of a Clash entry; none for WireGuard.
const std::optional<AutoGroupInfo>& entryAutoGroup(const ZaviraEntry& entry);

std::string autoEntryId(std::string_view subscriptionId);
std::string operatorEntryId(std::string_view subscriptionId, std::string_view groupId);
// With an empty entry id: the prefix every balancer id of the subscription
// shares.
std::string balancerEntryId(std::string_view subscriptionId, std::string_view entryId);
// The group name and memory key of the one-server group the connect path
// builds around a single server.
std::string oneServerGroupKey(std::string_view entryId);

// ---- Texts ----

// Whether a configuration text declares a group the engine already balances:
// a "PROXY" group and either "url-test" or the "vexo-auto" group type.
// Provider text: matched by RE2 only (linear in the text).
bool hasAutoGroup(std::string_view text);
// A "PROXY" group with "url-test": the text is a balancer source.
bool isBalancerSourceText(std::string_view text);

// Whether the connect path wraps an entry's one proxy into a one-server
// automatic group: a subscription's Clash entry, not automatic, without a
// group of its own, and the model's automatic choice on (false without a
// model or where the platform does not run automatic choice).
bool shouldWrapSingleServer(const ZaviraEntry& entry, std::string_view text, const shell::AppStateModel* model);

// The engine path of a text with `proxyCount` proxies (none: WireGuard).
bridge::ZaviraBackendKind backendKindFor(std::optional<std::int64_t> proxyCount, std::string_view text);

// ---- Orders ----

// Kind rank (no group part or `all` 0, `operator` 1, `balancer` 2), then
// the group's order; equal ones keep list order (the sort is stable).
bool autoEntryBefore(const ZaviraEntry& a, const ZaviraEntry& b);
// The subscription's live automatic entries in that order.
std::vector<ZaviraEntry> liveAutoEntriesOf(const std::vector<ZaviraEntry>& entries, std::string_view subscriptionId);

// ---- Records of a run ----

struct AutoEntrySyncResult {
  // At least one automatic entry was written, marked or deleted.
  bool changed = false;
  // The ids whose member list was written new or differs from the stored one.
  std::set<std::string> changedIds;
  bool operator==(const AutoEntrySyncResult&) const = default;
};

// A plain entry with its configuration text.
struct EntryWithText {
  ClashZaviraEntry entry;
  std::string text;
};

struct EntryClasses {
  std::vector<EntryWithText> balancerSources;
  std::vector<EntryWithText> singleServers;
};

// A member's name in the group and the item key its mark is stored by.
struct MemberMarkPair {
  std::string name;
  std::optional<std::string> markKey;
  bool operator==(const MemberMarkPair&) const = default;
};

// The names the group is limited to: with only-marked set and marks, the
// names of the marked pairs in pair order; otherwise none (every member).
std::optional<std::vector<std::string>> markedMembersFilter(const bridge::KeyMemory& memory,
                                                            const std::vector<MemberMarkPair>& pairs);

// A server group a subscription declares.
struct DeclaredServerGroup {
  std::string id;
  std::string name;
  std::vector<std::string> memberItemKeys;
  bool operator==(const DeclaredServerGroup&) const = default;
};

// What the service reads of the subscriptions and of the running tunnel;
// start-up binds it to the subscriptions model and the tunnel controller.
// Unset functions read as nothing (no groups, no active tunnel, no hook).
struct AutoEntriesHost {
  // The declared groups of a subscription; empty for an unknown one. May fail.
  std::function<bridge::Future<std::vector<DeclaredServerGroup>>(const std::string& subscriptionId)> declaredGroups;
  // The group ids whose memory stays: the declared groups' ids, then the
  // subscription's known group ids. May fail.
  std::function<bridge::Future<std::vector<std::string>>(const std::string& subscriptionId)> keptGroupIds;
  // The entry id of the controller's current phase; none when idle.
  std::function<std::optional<std::string>()> activeZaviraId;
  // After a run that changed something (the list model's reload).
  std::function<bridge::Future<void>()> changed;
};

struct AutoEntriesOptions {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  shell::LogSink log = shell::defaultLogSink();
  // The full sync after a return to the foreground is skipped when the last
  // one ended less than this long ago (automatic choice on).
  std::chrono::seconds fullSyncInterval{900};
};

class AutoEntries {
 public:
  template <class T>
  using Future = bridge::Future<T>;

  struct SubscriptionSync {
    std::vector<std::string> orderedIds;
    std::set<std::string> changedIds;
  };

  AutoEntries(ZaviraStore& store, const bridge::CoreApi& api, AutoEntriesHost host, AutoEntriesOptions options = {});
  AutoEntries(const AutoEntries&) = delete;
  AutoEntries& operator=(const AutoEntries&) = delete;

  // ---- Runs (each one task of the chain) ----

  // One subscription after its refresh: the sync on a fresh read, the
  // prune, the change hook when something changed. Answers the
  // subscription's automatic ids (live ones in automatic-entry order, then
  // the removed ones) and the ids whose members changed.
  Future<SubscriptionSync> syncSubscription(std::string subscriptionId, std::optional<std::string> keepId,
                                            bool autoChoiceOn);
  // Every subscription of the list on one read, then the prune and the
  // change hook. A failing subscription is logged and the next one synced;
  // the first failure is thrown at the end.
  Future<void> syncAll(std::optional<std::string> keepId, bool autoChoiceOn);
  // syncAll, unless automatic choice is on and the last full sync ended
  // less than the interval ago. Off always runs, so that switching off
  // always retires the entries.
  Future<void> syncAllThrottled(std::optional<std::string> keepId, bool autoChoiceOn);
  // The prune alone on a fresh read (after a subscription or some of its
  // servers went away).
  Future<void> pruneAlone();

  // Runs `task` (a callable returning a Future) after every task handed in
  // before it, whatever their outcome; its own outcome reaches its caller.
  template <class F>
  auto serial(F task) {
    return shell::runSerialized(serial_, std::move(task));
  }

  // ---- Steps (the runs above; public for their tests) ----

  // The per-subscription task: read, sync, prune (re-reading after a
  // change); the entries the prune used (the first read when a re-read
  // failed).
  Future<std::pair<AutoEntrySyncResult, std::vector<ZaviraEntry>>> syncSubscriptionTask(
      std::string subscriptionId, std::optional<std::string> keepId, bool autoChoiceOn);
  Future<AutoEntrySyncResult> syncOne(std::string subscriptionId, std::vector<ZaviraEntry> entries,
                                      std::optional<std::string> keepId, bool autoChoiceOn);
  // Balancer sources and single servers in the given order; none when a
  // text or a count could not be read (the subscription stays untouched).
  Future<std::optional<EntryClasses>> classifyEntries(std::vector<ClashZaviraEntry> plain);
  Future<AutoEntryWriteOutcome> writeGroupEntry(std::optional<ZaviraEntry> existing, std::string id,
                                                std::string subscriptionId, std::vector<EntryWithText> members,
                                                AutoGroupInfo info);
  using YamlBuilder = std::function<Future<std::string>(const std::optional<std::vector<std::string>>& filter)>;
  Future<AutoEntryWriteOutcome> buildAndWrite(std::optional<ZaviraEntry> existing, std::string id,
                                              std::string subscriptionId, AutoGroupInfo info, YamlBuilder builder,
                                              std::vector<MemberMarkPair> pairs);
  // True when something was written.
  Future<bool> writeEntry(std::optional<ZaviraEntry> existing, std::string id, std::string subscriptionId,
                          std::string yaml, AutoGroupInfo info);
  // Deletes the entry, or marks it removed when it is the one to keep or the
  // active one; false when it is marked already.
  Future<bool> retireEntry(ZaviraEntry entry, std::optional<std::string> keepId);
  Future<void> pruneMemory(std::vector<ZaviraEntry> entries);
  Future<std::optional<std::vector<ZaviraEntry>>> pruneAfterSync(std::vector<ZaviraEntry> entries, bool reread);

  // The subscription's live automatic ids in automatic-entry order, then its
  // removed ones in list order.
  static std::vector<std::string> orderedIds(const std::vector<ZaviraEntry>& entries, std::string_view subscriptionId);

  // When the last full sync ended without error; none before.
  std::optional<common::Clock::TimePoint> lastFullSync() const { return lastFullSync_; }

 private:
  void log(const std::string& line) const;
  Future<void> runChangeHook();
  Future<void> syncAllNow(std::optional<std::string> keepId, bool autoChoiceOn);
  Future<void> pruneFresh();

  ZaviraStore& store_;
  const bridge::CoreApi& api_;
  AutoEntriesHost host_;
  AutoEntriesOptions options_;
  shell::SerialQueue serial_;
  std::optional<common::Clock::TimePoint> lastFullSync_;
};

}  // namespace vexo::app::tunnels
