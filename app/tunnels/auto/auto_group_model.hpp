#pragma once
// AutoGroupModel: the UI's long-lived model of the automatic server groups.
// For every automatic entry (key = its id) it keeps the group's shape (the
// member set its YAML names, or the core's list for a balancer group), the
// core's memory of the group (marks, only-marked, measurements, last good
// member), per-member labels and details, today's event log, pause causes
// and the last switch, and the member filter last handed to the running
// group. It notifies `changed()` after every change a screen can show;
// switches worth telling the user go out as `switched()`.
//
// The running tunnel's groups snapshot comes from the controller's proxies
// model, which lives above this folder: start-up forwards each new snapshot
// with setRunningSnapshot() and the end of a session with sessionEnded().
// The marks writer and the no-live handler are set by start-up too.
//
// Everything runs on the UI's event loop. Concurrent loads of one key share
// one pending Future; results that come back after dispose() or after the
// key's epoch was raised (a subscription refresh) are dropped.
#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/core_bridge.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_group_events.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

using common::AutoServerState;

// ---- names of members ----

// The part after "PROXY-" of a name longer than 6 characters that starts
// with it; none otherwise.
std::optional<std::string> proxyGroupSuffix(std::string_view name);
// That part, or the name itself.
std::string suffixOrSelf(const std::string& name);
// "PROXY-" + member name: the member's proxy in the engine YAML.
std::string proxyMemberName(std::string_view member);

// The member names of the YAML's group "PROXY" (the part after "PROXY-" of
// each list item that has one), in list order; empty for "proxies: []";
// none when the group or its list is not in the shape the core writes.
std::optional<std::vector<std::string>> clashGroupMembers(std::string_view yaml);

// Whether two member filters are the same: both none, or the same names in
// the same order (none and an empty list differ: no restriction vs none).
bool sameTextList(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b);

// A `ClashZaviraEntry` whose group part is of kind `balancer`.
bool isBalancerEntry(const ZaviraEntry& entry);
// customName when set, else displayName.
std::string entryTitle(const ZaviraEntry& entry);

// ---- the controller's replaceable core calls ----

// Three calls the tunnel controller lets tests replace; their defaults are
// plain bridge calls.
struct ControllerCoreCalls {
  // How many proxies a configuration holds.
  std::function<bridge::Future<std::int64_t>(const std::string& yaml)> countProxies;
  // The engine YAML of a group of one server.
  std::function<bridge::Future<std::string>(const std::string& key, const bridge::SubscriptionEntry& member)>
      buildOneServerGroup;
  // Tells the core a reach-check outcome; nothing before the bridge is started.
  std::function<void(bool reached, std::optional<bool> second)> noteReachCheck;
};
ControllerCoreCalls defaultControllerCoreCalls(const bridge::CoreBridge& bridge);

// ---- records ----

struct MemberMeasurement {
  std::optional<AutoTime> pingAt;
  std::optional<std::int64_t> pingMs;
  std::optional<AutoTime> speedAt;
  std::optional<std::int64_t> speedBps;
  bool operator==(const MemberMeasurement&) const = default;
};

// The core's memory of one group, as last loaded. The mark operations
// change onlyMarked and marked in place.
struct AutoGroupMemory {
  bool onlyMarked = false;
  std::set<std::string> marked;                       // item keys
  std::map<std::string, MemberMeasurement> measured;  // by member name ("PROXY-" suffix)
  std::optional<std::string> lastGood;                // member name
  bool operator==(const AutoGroupMemory&) const = default;
};

struct AutoGroupMember {
  std::string name;
  std::string title;
  std::optional<std::string> itemKey;
  std::optional<std::string> entryId;
  std::optional<std::string> protocolLabel;
  std::optional<std::string> endpointText;
  bool operator==(const AutoGroupMember&) const = default;
};

struct BalancerMemberList {
  std::vector<AutoGroupMember> members;
  std::map<std::string, std::string> configs;  // member name -> its configuration text
  bool operator==(const BalancerMemberList&) const = default;
};

struct MemberLabel {
  std::string title;
  std::optional<std::string> itemKey;
  bool operator==(const MemberLabel&) const = default;
};

// Connection details of a member (filled by the member rows' loading).
struct MemberDetails {
  std::optional<std::string> protocolLabel;
  std::optional<std::string> endpointText;
  std::optional<std::string> flag;
  std::optional<std::string> countryLabel;
  std::optional<std::int64_t> mtu;
  bool operator==(const MemberDetails&) const = default;
};

// The running group of a key: the member names of the snapshot's group
// "PROXY" and its automatic block.
struct RunningGroup {
  std::set<std::string> memberNames;
  bridge::AutoGroupState block;
  bool operator==(const RunningGroup&) const = default;
};

// The member set a running group started with: none = not recorded yet;
// a value holding none = recorded as not known.
using StartMembers = std::optional<std::set<std::string>>;

// The per-tunnel record an automatic-group element keeps in the model while
// it is shown, made on first use.
struct AutoEntryMemberState {
  std::string entryId;
  std::optional<std::string> subscriptionId;
  bool operator==(const AutoEntryMemberState&) const = default;
};

class AutoGroupModel : public QObject {
  Q_OBJECT

 public:
  // The current list of saved tunnel entries (the list model's).
  using EntriesGetter = std::function<std::vector<ZaviraEntry>()>;
  // Writes the marks of a subscription's automatic entry into its YAML.
  using MarksWriter = std::function<bridge::Future<void>(const std::string& subscriptionId)>;
  using NoLiveHandler = std::function<void(const std::string& key)>;
  // Starts (or reuses) the detail load of an automatic entry (the member
  // rows' cached detail load).
  using DetailLoader = std::function<void(const ZaviraEntry& entry)>;
  // Measures the members of an automatic entry (start-up binds the group
  // delay test); a failure is the model's to log.
  using FirstMeasurement = std::function<bridge::Future<void>(const ZaviraEntry& entry)>;

  AutoGroupModel(const bridge::CoreApi& core, ZaviraStore& store, EntriesGetter entries,
                 std::shared_ptr<common::Clock> clock = common::systemClock(),
                 shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~AutoGroupModel() override;

  void setMarksWriter(MarksWriter writer) { marksWriter_ = std::move(writer); }
  void setNoLiveHandler(NoLiveHandler handler) { noLiveHandler_ = std::move(handler); }
  void setDetailLoader(DetailLoader loader) { detailLoader_ = std::move(loader); }
  void setFirstMeasurement(FirstMeasurement measure) { firstMeasurement_ = std::move(measure); }

  // Sets disposed, cancels the YAML timers, stops taking snapshots and
  // sends no more switches.
  void dispose();
  bool disposed() const { return disposed_; }

  // ---- the running tunnel (forwarded by start-up) ----
  // A new groups snapshot of the running tunnel; none when no tunnel runs.
  void setRunningSnapshot(std::optional<bridge::ProxiesSnapshot> snapshot);
  void sessionEnded() { setRunningSnapshot(std::nullopt); }
  const std::optional<bridge::ProxiesSnapshot>& runningSnapshot() const { return snapshot_; }

  // ---- group shape, memory, members ----
  std::optional<ZaviraEntry> entryById(const std::string& id) const;
  bridge::Future<void> load(const ZaviraEntry& entry);
  bridge::Future<bool> loadShape(const ZaviraEntry& entry);
  bridge::Future<bool> loadMemory(const std::string& key);
  std::optional<std::vector<AutoGroupMember>> membersOf(const ZaviraEntry& entry,
                                                        const std::vector<ZaviraEntry>& entries,
                                                        const std::optional<RunningGroup>& running) const;
  std::vector<ZaviraEntry> entriesInGroup(const ZaviraEntry& entry, const std::vector<ZaviraEntry>& entries,
                                          const std::optional<RunningGroup>& running) const;
  std::string memberTitle(const std::string& key, const std::string& member);
  std::optional<std::string> memberTextByKey(const std::string& member) const;
  // What a member delay test of the entry needs: its member names (as the
  // group names them, without "PROXY-") and the texts the model holds (a
  // balancer's members); a plain member's text is its stored content.
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> memberTestInput(
      const ZaviraEntry& entry) const;
  std::optional<std::string> runningMemberOf(const std::string& key) const;
  bool hasCurrentMember(const std::string& key) const;
  bool onlyMarked(const std::string& key) const;
  std::set<std::string> markedKeys(const std::string& key) const;
  // The selection of the running tunnel's main group "PROXY" (the first
  // group of that name in the snapshot): its member names and automatic
  // block; none without a snapshot, such a group or its automatic block.
  std::optional<RunningGroup> mainGroupSelection() const;
  // The main group's selection while it belongs to `key`.
  std::optional<RunningGroup> selectionFor(const std::string& key) const;
  std::optional<RunningGroup> runningGroupOf(const std::string& key) const { return selectionFor(key); }
  // The last switch of `key` while the group still runs the member it
  // switched to; none as soon as the group moved on.
  std::optional<MemberSwitchEvent> switchNoticeFor(const std::string& key) const;
  std::optional<MemberSwitchEvent> lastSwitchToCurrent(const std::string& key) const { return switchNoticeFor(key); }
  // The last good member of `key` as the group's memory was last loaded.
  std::optional<std::string> cachedLastGood(const std::string& key) const;
  void rememberMemberLabel(const ZaviraEntry& entry);

  // ---- an automatic-group element's start ----
  // The group's members from the stored content and its remembered
  // measurements, both at once; each runs at most once per entry (a second
  // call shares the first's pending or finished load).
  bridge::Future<void> loadEntryMemory(const ZaviraEntry& entry) { return load(entry); }
  // The entry's record, created and stored on first use.
  const AutoEntryMemberState& memberStateFor(const ZaviraEntry& entry);
  bridge::Future<void> ensureLoaded(const ZaviraEntry& entry) { return load(entry); }
  // The first measurement of the entry's members, started once per entry
  // id (later calls get that run); without a measurement bound, nothing.
  // Never fails: a failed measurement is logged.
  bridge::Future<void> ensureMeasured(const ZaviraEntry& entry);
  bool measurementStarted(const std::string& entryId) const { return measurements_.contains(entryId); }

  // ---- events (running tunnel) ----
  // Start-up's routing: holds a key's events while its balancer list is
  // awaited, loads its shape, then replays them in order.
  void routeEvent(const bridge::AutoGroupEvent& event);
  void onEvent(const bridge::AutoGroupEvent& event);
  bool awaitsBalancerMembers(const std::string& key) const;
  void recordDayEvent(const std::string& key, AutoGroupDayEvent item);

  // ---- marks ----
  bridge::Future<void> pushMarks(const ZaviraEntry& entry);
  std::optional<std::vector<std::string>> filterForMarks(const ZaviraEntry& entry, const AutoGroupMemory& memory) const;
  void scheduleYamlMarks(const std::string& key);
  bridge::Future<void> writeYamlMarks(const std::string& key);
  bridge::Future<void> queueMarksStore(const std::string& key);
  bridge::Future<void> commitMarks(const ZaviraEntry& entry);
  // Turns an item key's mark on or off (after loading the group).
  bridge::Future<void> toggleMark(const ZaviraEntry& entry, const std::string& itemKey);
  bridge::Future<void> setOnlyMarked(const ZaviraEntry& entry, bool value);
  bridge::Future<void> setMarksEnabled(const ZaviraEntry& entry, bool value) { return setOnlyMarked(entry, value); }
  // Servers of a subscription that moved to a new link (old item key, new
  // item key) keep their marks in the entry's memory; all pairs apply at
  // once, so a chain of moves never carries a mark twice. A memory that
  // cannot be read moves nothing; the marks left behind are logged.
  bridge::Future<void> moveMarks(std::string key, std::vector<std::pair<std::string, std::string>> moved);

  // ---- measured delays ----
  // Keeps the delays that were measured (none and out-of-range ones are
  // left out) in the entry's ping memory at the clock's time and hands them
  // to the core's group memory as "PROXY-" members; a refused hand-over is
  // logged and the ping memory keeps the new values.
  bridge::Future<void> recordPings(const ZaviraEntry& entry, const std::vector<bridge::SubscriptionDelay>& results);

  // ---- subscription refresh ----
  // For each automatic entry of the refreshed subscription: a refresh item
  // in its day log, its epoch raised and its kept loads redone.
  void subscriptionRefreshed(const std::string& subscriptionId, bool serversChanged);
  std::int64_t epochOf(const std::string& key) const;

  // ---- state, for the member rows and the no-live flow ----
  const std::vector<AutoGroupDayEvent>& dayLog(const std::string& key) const;
  std::optional<MemberSwitchEvent> lastSwitch(const std::string& key) const;
  std::optional<AutoPauseCause> pauseCause(const std::string& key, const std::string& member) const;
  std::optional<MemberPauseEvent> serverPause(const std::string& entryId) const;
  // Drops the entry's one-server pause (the user keeps the server);
  // notifies only when there was one.
  bool clearServerPause(const std::string& entryId);
  // The members the automatic entry can run on now: a balancer's kept list,
  // else its member entries inside the kept text member set; none when the
  // model keeps neither (or the entry is not saved).
  std::optional<int> usableMemberCount(const std::string& autoEntryId) const;
  const AutoGroupMemory* memory(const std::string& key) const;
  AutoGroupMemory* mutableMemory(const std::string& key);
  const std::set<std::string>* textMembers(const std::string& key) const;
  const BalancerMemberList* balancerList(const std::string& key) const;
  // None: not recorded in this connection.
  std::optional<StartMembers> startMembers(const std::string& key) const;
  std::optional<MemberLabel> label(const std::string& member) const;
  void setLabel(const std::string& member, MemberLabel label) { labels_[member] = std::move(label); }
  std::optional<MemberDetails> details(const std::string& member) const;
  void storeDetails(const std::string& member, MemberDetails details) { details_[member] = std::move(details); }
  // The kept detail load of an entry id (the rows' loadDetailsCached).
  std::optional<bridge::Future<void>> detailLoad(const std::string& entryId) const;
  void keepDetailLoad(const std::string& entryId, bridge::Future<void> load);
  void dropDetailLoad(const std::string& entryId) { detailLoads_.erase(entryId); }
  std::optional<std::optional<std::vector<std::string>>> handedFilter(const std::string& key) const;
  std::vector<ZaviraEntry> savedEntries() const { return entries_(); }
  ZaviraStore& store() { return store_; }
  const bridge::CoreApi& core() const { return core_; }
  common::Clock& clock() { return *clock_; }
  // A "[AutoGroupModel] " line; the text is taken as it is.
  void log(const std::string& line) const;
  // An error for a log line: its text with every URL as "<url>".
  static std::string errorLine(const std::exception_ptr& error);
  void notify();

  // Test support: YAML timers that are waiting.
  std::size_t pendingYamlTimers() const { return yamlTimers_.size(); }

 signals:
  void changed();
  void switched(const tunnels::MemberSwitchEvent& event);

 private:
  bridge::Future<bool> loadShapeNow(ZaviraEntry entry);
  bridge::Future<bool> loadMemoryNow(std::string key);
  bool storeBalancerMembers(const std::string& key, const std::vector<bridge::AutoBalancerMember>& members);
  bool recordStartMembers(const std::string& key, std::optional<std::set<std::string>> members);
  void onRunningGroupsChanged();
  void onFirstRunningSnapshot(const std::string& key);
  void onOneServerEvent(const std::string& entryId, const bridge::AutoGroupEventKind& kind, AutoTime at);
  void forgetPushedFilter(const std::string& key, const std::optional<std::vector<std::string>>& filter);
  void runHeldEvents(const std::string& key);
  bridge::Future<void> storeMarksAfter(bridge::Future<void> previous, std::string key);
  bridge::Future<void> pushAfterLoad(ZaviraEntry entry);
  // A pending load kept per key; the token tells a later load from it.
  struct KeptLoad {
    std::uint64_t token = 0;
    bridge::Future<bool> load;
  };
  bridge::Future<bool> keepLoad(std::map<std::string, KeptLoad>& loads, const std::string& key,
                                const std::function<bridge::Future<bool>()>& start);

  const bridge::CoreApi& core_;
  ZaviraStore& store_;
  EntriesGetter entries_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  MarksWriter marksWriter_;
  NoLiveHandler noLiveHandler_;
  DetailLoader detailLoader_;
  FirstMeasurement firstMeasurement_;
  std::map<std::string, bridge::Future<void>> measurements_;
  // Lets coroutines and timers notice that the model is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool disposed_ = false;
  std::optional<bridge::ProxiesSnapshot> snapshot_;
  std::map<std::string, std::vector<AutoGroupDayEvent>> dayLog_;
  std::map<std::string, MemberSwitchEvent> lastSwitch_;
  std::map<std::string, std::map<std::string, AutoPauseCause>> pauseCauses_;
  std::map<std::string, MemberPauseEvent> serverPauses_;
  std::map<std::string, AutoGroupMemory> memory_;
  std::map<std::string, KeptLoad> memoryLoads_;
  bridge::Future<void> marksChain_ = shell::settledFuture();
  std::map<std::string, std::set<std::string>> textMembers_;
  std::map<std::string, KeptLoad> shapeLoads_;
  std::uint64_t loadTokens_ = 0;
  std::map<std::string, BalancerMemberList> balancerLists_;
  std::map<std::string, std::vector<bridge::AutoGroupEvent>> heldEvents_;
  std::set<std::string> seenRunning_;
  std::map<std::string, StartMembers> startMembers_;
  std::map<std::string, MemberDetails> details_;
  std::map<std::string, bridge::Future<void>> detailLoads_;
  std::map<std::string, std::int64_t> epochs_;
  std::map<std::string, MemberLabel> labels_;
  std::map<std::string, common::Clock::TimerId> yamlTimers_;
  std::map<std::string, std::optional<std::vector<std::string>>> handedFilters_;
  std::map<std::string, AutoEntryMemberState> memberStates_;
};

}  // namespace vexo::app::tunnels
