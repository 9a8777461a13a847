#pragma once
// SubscriptionsModel: the user's subscriptions as the screens see them, and
// the refreshes that keep them current. Start-up makes one, loads it and
// hands it to every screen that lists, adds, refreshes or deletes
// subscriptions; it lives as long as the process.
//
//   model.load();                        // the records of subscriptions.json
//   co_await model.refresh(id);          // one subscription, queued per id
//   co_await model.refreshAll(activeId); // every due one, side by side
//
// A refresh fetches the subscription (with the device identity when the
// record allows it), writes a failure into the record as a "subwarn:" code,
// and passes a good answer on: its servers to the saved tunnels (through the
// tunnel store's sync plan and the automatic entries), its routing profile
// to the routing hook.
//
// SubscriptionRefreshScheduler drives refresh-all: once at start, every hour
// and whenever the application becomes active again.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/import/subscription.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/store/refresh_plan.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::imports {

using common::SubImportWarning;

// The result of the last finished refresh of one subscription.
struct SubscriptionRefreshOutcome {
  bool succeeded = false;
  common::Clock::TimePoint at;
  std::int64_t sequence = 0;
  bool operator==(const SubscriptionRefreshOutcome&) const = default;
};

// The subscription's automatic entries after a sync, and the ones whose
// members changed.
struct AutoEntriesSyncResult {
  std::vector<std::string> ids;
  std::set<std::string> changedIds;
  bool operator==(const AutoEntriesSyncResult&) const = default;
};

// What start-up ties the model to. Unset functions do nothing (no active
// tunnel, automatic entries off, no hook).
struct SubscriptionsModelHost {
  // Whether automatic entries are switched on.
  std::function<bool()> autoEntriesOn{};
  // The running tunnel's entry id; none when idle.
  std::function<std::optional<std::string>()> activeZaviraId{};
  // After the saved tunnels changed (the tunnel list's reload).
  std::function<bridge::Future<void>()> zavirasChanged;
  // The subscription routing: after a fetch (answer none) or an add.
  std::function<bridge::Future<void>(const Subscription& record, const SubscriptionFetchResult& fetched,
                                     std::optional<bool> answer)>
      routingHook{};
  // The subscription routing's part of a deletion (used by the delete
  // action of the tunnels page).
  std::function<bridge::Future<void>(const Subscription& record)> deletionHook{};
  // The automatic-group model's part: the result of an automatic-entries
  // sync, and the marks of servers that moved to a new link.
  std::function<void(const std::string& subscriptionId, const AutoEntriesSyncResult& result)> autoSynced{};
  std::function<bridge::Future<void>(const std::string& autoEntryId, const tunnels::MovedItemKeys& moved)> moveMarks{};
};

// How the model fetches: the record, its address and whether to go past
// the running tunnel. Defaults to the core's two fetch calls with the
// model's device identity.
using SubscriptionFetcher = std::function<bridge::Future<SubscriptionFetchResult>(
    const Subscription& record, const std::string& url, bool pastZavira)>;

struct SubscriptionsModelOptions {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  shell::LogSink log = shell::defaultLogSink();
  // Replaces the core fetch (tests).
  SubscriptionFetcher fetch{};
  tunnels::EntryIdSource newEntryId = tunnels::newRandomEntryId;
  // refresh-all leaves a subscription alone this long after it tried it.
  std::chrono::minutes retrySpacing{15};
};

class SubscriptionsModel : public QObject {
  Q_OBJECT

 public:
  template <class T>
  using Future = bridge::Future<T>;

  // `secrets` holds the device secret (the model's identity is made on
  // first use).
  SubscriptionsModel(std::shared_ptr<SubscriptionsFile> file, std::shared_ptr<uikit::SecureStorage> secrets,
                     tunnels::ZaviraStore& store, tunnels::AutoEntries& autoEntries, const bridge::CoreApi& api,
                     SubscriptionsModelHost host, SubscriptionsModelOptions options = {}, QObject* parent = nullptr);
  ~SubscriptionsModel() override;

  // ---- the list ----
  Future<void> load();
  // Every subscription but the ones being deleted.
  std::vector<Subscription> visible() const;
  const std::vector<Subscription>& subscriptions() const { return subscriptions_; }
  // The first subscription with the id, if any.
  std::optional<Subscription> byId(const std::string& id) const;
  SubscriptionsFile& file() { return *file_; }
  // The core the model fetches through (the import screen previews with it).
  const bridge::CoreApi& api() const { return api_; }
  // The hooks start-up installs once their owners exist (the subscription
  // routing, the automatic group's marks).
  SubscriptionsModelHost& host() { return host_; }

  // Ids being deleted: hidden and refused for refresh.
  void addPending(const std::string& id);
  void removePending(const std::string& id);
  bool isPending(const std::string& id) const { return pendingIds_.contains(id); }

  // ---- refresh ----
  // True when the servers were fetched and applied.
  Future<bool> refresh(std::string id, std::optional<std::string> keepZaviraId = std::nullopt, bool pastZavira = false);
  // Every due subscription; one pass at a time (a second call joins it).
  Future<void> refreshAll(std::optional<std::string> keepZaviraId);
  bool refreshing(const std::string& id) const { return refreshCount(id) > 0; }
  int refreshCount(const std::string& id) const;
  std::optional<SubscriptionRefreshOutcome> lastOutcome(const std::string& id) const;

  // ---- record changes ----
  Future<std::optional<Subscription>> update(std::string id, std::function<Subscription(const Subscription&)> change);
  // Stores `userAgent` as the subscription's User-Agent, reloads the list
  // and refreshes it; false (nothing changed) when the id is gone.
  Future<bool> setUserAgentAndRefresh(std::string id, std::string userAgent, std::optional<std::string> activeZaviraId);
  Future<void> setRoutingAnswer(std::string id, std::optional<SeenRoutingProfile> answered,
                                std::optional<std::string> previousPreset, bool clearPreviousPreset, bool seen);
  Future<void> runRoutingHook(std::string id, SubscriptionFetchResult fetched, std::optional<bool> answer);
  // The subscription routing's part of deleting `record` (nothing without a
  // hook).
  Future<void> runDeletionHook(Subscription record);
  // Deletes the subscription with its saved tunnels: hidden at once, after
  // its refresh in flight and `beforeDeletion` (e.g. a disconnect) its
  // tunnels go, then the deletion hook (a failure is logged, not fatal) and
  // the record with its secrets. A second call while one runs does nothing.
  Future<void> remove(std::string id, std::function<Future<void>()> beforeDeletion = {});

  // ---- fetch ----
  Future<bridge::DeviceIdentity> identityFor(std::string url);
  Future<SubscriptionFetchResult> fetchWithIdentity(Subscription record, std::string url, bool pastZavira = false);

  // ---- applying an answer ----
  Future<void> applyFetched(std::string id, SubscriptionFetchResult fetched, std::optional<std::string> keepZaviraId,
                            bool notifyAutoSync);
  Future<void> applyServers(std::string id, SubscriptionFetchResult fetched, std::optional<std::string> keepZaviraId,
                            bool notifyAutoSync);
  Future<std::optional<std::vector<TelegramProxy>>> storeTelegramProxies(std::string id,
                                                                         SubscriptionFetchResult fetched,
                                                                         bool onlyWhenAny);
  Future<void> followMovedServers(std::string id, tunnels::MovedItemKeys moved);
  Future<void> setRemovedFromSubscription(std::string entryId, std::optional<tunnels::EntryTime> at);
  Future<AutoEntriesSyncResult> syncAutoEntries(std::string id, std::optional<std::string> preferredZaviraId);
  // True when entries were removed.
  Future<bool> removeGoneServers(std::optional<std::string> keepZaviraId);

 signals:
  void changed();

 private:
  Future<bool> refreshAttempt(std::string id, std::optional<std::string> keepZaviraId, bool pastZavira);
  Future<bool> refreshQueued(std::string id, std::optional<std::string> keepZaviraId, bool pastZavira,
                             std::optional<Future<void>> previous);
  SubscriptionIdentity& identity();
  Future<void> refreshAllPass(std::optional<std::string> keepZaviraId);
  Future<void> refreshLogged(std::string id, std::optional<std::string> keepZaviraId);
  Future<void> recordOutcome(std::string id, bool succeeded);
  Future<void> storeWarning(std::string id, SubImportWarning warning);
  std::set<std::string> keepIds(const std::optional<std::string>& keepZaviraId) const;
  std::optional<std::string> activeId() const;
  Future<void> runZavirasChanged();
  void log(const std::string& line) const;

  std::shared_ptr<SubscriptionsFile> file_;
  std::shared_ptr<uikit::SecureStorage> secrets_;
  tunnels::ZaviraStore& store_;
  tunnels::AutoEntries& autoEntries_;
  const bridge::CoreApi& api_;
  SubscriptionsModelHost host_;
  SubscriptionsModelOptions options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::vector<Subscription> subscriptions_;
  std::set<std::string> pendingIds_;
  // The tail of each subscription's refresh queue, with the token of the
  // refresh that made it.
  std::map<std::string, std::pair<std::uint64_t, Future<void>>> inFlight_;
  std::uint64_t inFlightToken_ = 0;
  std::map<std::string, int> refreshCount_;
  std::map<std::string, SubscriptionRefreshOutcome> lastOutcome_;
  std::int64_t outcomeSequence_ = 0;
  std::optional<Future<void>> refreshAllRun_;
  std::map<std::string, common::Clock::TimePoint> lastAttemptAt_;
  std::unique_ptr<SubscriptionIdentity> identity_;
};

// Refreshes every due subscription after the first frame ("startup"), every
// hour on the injected clock ("periodic") and on every return to the
// foreground ("resume", then the after-resume step). A pass joins a
// refresh of all subscriptions that is already running.
class SubscriptionRefreshScheduler : public QObject {
  Q_OBJECT

 public:
  using Step = std::function<bridge::Future<void>()>;

  SubscriptionRefreshScheduler(std::function<bridge::Future<void>(std::optional<std::string>)> refreshAll,
                               std::function<std::optional<std::string>()> activeZaviraId, Step before = {},
                               Step afterResume = {}, shell::LogSink log = shell::defaultLogSink(),
                               std::shared_ptr<common::Clock> clock = {}, QObject* parent = nullptr);
  ~SubscriptionRefreshScheduler() override;

  // Once: starts the hourly timer and runs the "startup" pass. Later calls
  // do nothing.
  void start();
  bool started() const { return started_; }
  // Qt::ApplicationActive is the resume: a "resume" pass and the
  // after-resume step; no minimum interval between two. Nothing before
  // start().
  void onLifecycle(Qt::ApplicationState state);
  // Nothing before start(). The pass as its own task; failures are logged.
  void runPass(const std::string& reason, Step after = {});
  static constexpr std::chrono::hours kPeriod{1};

 private:
  bridge::Future<void> pass(std::string reason, Step after);
  void armPeriodic();

  std::function<bridge::Future<void>(std::optional<std::string>)> refreshAll_;
  std::function<std::optional<std::string>()> activeZaviraId_;
  Step before_;
  Step afterResume_;
  shell::LogSink log_;
  std::shared_ptr<common::Clock> clock_;
  bool started_ = false;
  std::optional<common::Clock::TimerId> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::imports
