/*
 * Keeps the list of subscriptions in memory, fetches providers' answers and turns them into
 * entries of the tunnel store, while a scheduler starts passes at startup, periodically and when
 * the app becomes active. A refresh runs from refresh through refreshQueued and refreshAttempt to
 * applyFetched and applyServers. Refreshes of one subscription queue up in inFlight_, and
 * pendingIds_ hides a subscription under removal and turns new refreshes away. Changes go to
 * SubscriptionsFile first and show in subscriptions_ once load reads them back. Many coroutines
 * hold a copy of alive_ across waits to tell whether their object is gone.
 */
#include "app/import/subscriptions_model.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/common/enums.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::imports {

namespace subs_model_detail {

using tunnels::ZaviraEntry;

constexpr const char* kTag = "SubscriptionsModel: ";
// A provider may list many skipped servers; the record keeps the first ones.
constexpr std::size_t kSkippedKept = 200;
constexpr std::size_t kKnownGroupIdsKept = 64;

std::string redacted(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

bridge::Future<bool> readyBool(bool value) {
  bridge::Promise<bool> done;
  done.set_value(value);
  return done.future();
}

SubscriptionTime subscriptionNow(const common::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.now());
}

std::string warningCode(SubImportWarning warning) { return common::subImportWarningText(warning); }


// The fields every kind of answer updates alike.
Subscription::Changes commonChanges(const SubscriptionFetchResult& fetched) {
  Subscription::Changes c;
  // Values the answer lacks stay unset in the changes, whereas the skipped list is replaced each
  // time, even by an empty one, and an absent provider message asks for the stored one to be
  // cleared.
  if (fetched.quota) c.quota = fetched.quota;
  if (fetched.serverTitle) c.serverTitle = fetched.serverTitle;
  if (fetched.serverUpdateIntervalHours) c.serverUpdateIntervalHours = fetched.serverUpdateIntervalHours;
  if (fetched.webPageUrl) c.webPageUrl = fetched.webPageUrl;
  std::vector<SkippedServer> skipped = fetched.skipped;
  if (skipped.size() > kSkippedKept) skipped.resize(kSkippedKept);
  c.skipped = std::move(skipped);
  if (fetched.providerMessage) {
    c.providerMessage = fetched.providerMessage;
  } else {
    c.clearProviderMessage = true;
  }
  return c;
}

// The warning of an answer without servers, first rule that applies.
SubImportWarning noServerWarning(const SubscriptionFetchResult& fetched) {
  if (fetched.providerMessage && !fetched.providerMessage->empty()) return SubImportWarning::providerMessage;
  if (const auto note = common::bodyNoteWarning(fetched.bodyProblem)) return *note;
  return common::noServersWarning(fetched.bodyKind);
}

// Rethrows to look at the type, so error must not be null. A status other than 404, another kind
// of WgError or a foreign exception gives false.
bool isHttp404(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    const auto* status = std::get_if<bridge::WgError::SubscriptionHttpStatus>(&e.error().value);
    return status != nullptr && status->field0 == 404;
  } catch (...) {
  }
  return false;
}

std::vector<tunnels::SubscriptionServerItem> planItems(const SubscriptionFetchResult& fetched) {
  std::vector<tunnels::SubscriptionServerItem> items;
  items.reserve(fetched.servers.size());
  for (const auto& s : fetched.servers) items.push_back({s.link, s.name, s.content, s.endpointKey.value_or("")});
  return items;
}

std::vector<std::string> groupIds(const std::vector<ServerGroup>& groups) {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(g.id);
  return ids;
}

}  // namespace subs_model_detail

namespace smd = subs_model_detail;

SubscriptionsModel::SubscriptionsModel(std::shared_ptr<SubscriptionsFile> file,
                                       std::shared_ptr<uikit::SecureStorage> secrets, tunnels::ZaviraStore& store,
                                       tunnels::AutoEntries& autoEntries, const bridge::CoreApi& api,
                                       SubscriptionsModelHost host, SubscriptionsModelOptions options, QObject* parent)
    : QObject(parent),
      file_(std::move(file)),
      secrets_(std::move(secrets)),
      store_(store),
      autoEntries_(autoEntries),
      api_(api),
      host_(std::move(host)),
      options_(std::move(options)) {}

// The flag is shared with the coroutines and callbacks that copied alive_; they test it after a
// wait instead of touching the destroyed model.
SubscriptionsModel::~SubscriptionsModel() { *alive_ = false; }

void SubscriptionsModel::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Replaces the whole list from the file and emits changed even when nothing differs. A failing
// read throws before either, so the old list stays.
bridge::Future<void> SubscriptionsModel::load() {
  auto alive = alive_;
  auto reading = file_->readAll();
  std::vector<Subscription> all = co_await reading;
  if (!*alive) co_return;
  subscriptions_ = std::move(all);
  emit changed();
}

std::optional<Subscription> SubscriptionsModel::byId(const std::string& id) const {
  for (const auto& s : subscriptions_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::vector<Subscription> SubscriptionsModel::visible() const {
  if (pendingIds_.empty()) return subscriptions_;
  std::vector<Subscription> shown;
  for (const auto& s : subscriptions_)
    if (!pendingIds_.contains(s.id)) shown.push_back(s);
  return shown;
}

// While an id is pending, refresh declines it and visible leaves it out. The signal is sent only
// when the set really changes, so a repeated call is silent.
void SubscriptionsModel::addPending(const std::string& id) {
  if (pendingIds_.insert(id).second) emit changed();
}

void SubscriptionsModel::removePending(const std::string& id) {
  if (pendingIds_.erase(id) > 0) emit changed();
}

int SubscriptionsModel::refreshCount(const std::string& id) const {
  const auto it = refreshCount_.find(id);
  return it == refreshCount_.end() ? 0 : it->second;
}

std::optional<SubscriptionRefreshOutcome> SubscriptionsModel::lastOutcome(const std::string& id) const {
  const auto it = lastOutcome_.find(id);
  if (it == lastOutcome_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SubscriptionsModel::activeId() const {
  return host_.activeZaviraId ? host_.activeZaviraId() : std::nullopt;
}

// Ids that applyServers passes to the plan as kept and removeGoneServers does not delete: the one
// named by the caller and the one active now, which may differ.
std::set<std::string> SubscriptionsModel::keepIds(const std::optional<std::string>& keepZaviraId) const {
  std::set<std::string> keep;
  if (keepZaviraId) keep.insert(*keepZaviraId);
  if (const auto active = activeId()) keep.insert(*active);
  return keep;
}

bridge::Future<void> SubscriptionsModel::runZavirasChanged() {
  if (!host_.zavirasChanged) co_return;
  auto reloading = host_.zavirasChanged();
  co_await reloading;
}

// ---- refresh ----

bridge::Future<bool> SubscriptionsModel::refresh(std::string id, std::optional<std::string> keepZaviraId,
                                                 bool pastZavira) {
  // A pending id gets false at once, before the count or the queue is touched, so remove has no
  // new refresh to wait for.
  if (pendingIds_.contains(id)) return smd::readyBool(false);
  int& count = refreshCount_[id];
  // Only the step from 0 to 1 emits; a second refresh of the same id raises the count to 2
  // silently, and refreshQueued emits when the last one ends.
  if (count++ == 0) emit changed();
  // One refresh of a subscription at a time: this one waits for the tail.
  std::optional<Future<void>> previous;
  if (const auto it = inFlight_.find(id); it != inFlight_.end()) previous = it->second.second;
  const std::uint64_t token = ++inFlightToken_;
  bridge::Promise<void> done;
  // This refresh becomes the new tail before refreshQueued is called, so a refresh started from
  // within it queues behind it. The token tells later whether it is still the tail.
  inFlight_.insert_or_assign(id, std::make_pair(token, done.future()));
  auto running = refreshQueued(id, std::move(keepZaviraId), pastZavira, std::move(previous));
  auto alive = alive_;
  running.then([this, alive, id, token, done](const Future<bool>&) mutable {
    // Completed even after a failure or when the model is gone, since a queued refresh or remove
    // may be waiting on it.
    done.set_value();
    if (!*alive) return;
    // With tokens 1 and 2 queued, the end of 1 finds 2 in the map and leaves it; the end of 2 then
    // erases the entry.
    if (const auto it = inFlight_.find(id); it != inFlight_.end() && it->second.first == token) inFlight_.erase(it);
  });
  return running;
}

bridge::Future<bool> SubscriptionsModel::refreshQueued(std::string id, std::optional<std::string> keepZaviraId,
                                                       bool pastZavira, std::optional<Future<void>> previous) {
  auto alive = alive_;
  if (previous) {
    try {
      co_await *previous;
    } catch (...) {
      // The earlier refresh's outcome is its own caller's.
    }
  }
  bool result = false;
  // The error is carried past the handler because the outcome is recorded with co_await, which C++
  // forbids inside a catch block. The outcome and the count are settled first, then the caller
  // gets the error.
  std::exception_ptr failure;
  try {
    auto attempt = refreshAttempt(id, std::move(keepZaviraId), pastZavira);
    result = co_await attempt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    try {
      // The outcome is recorded before the count drops, so a listener to changed finds the new
      // lastOutcome.
      auto recording = recordOutcome(id, result && !failure);
      co_await recording;
    } catch (...) {
      // Only the outcome is skipped.
    }
  }
  if (*alive) {
    const auto it = refreshCount_.find(id);
    if (it != refreshCount_.end() && --it->second <= 0) {
      refreshCount_.erase(it);
      emit changed();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

bridge::Future<void> SubscriptionsModel::recordOutcome(std::string id, bool succeeded) {
  auto alive = alive_;
  auto reading = file_->readById(id);
  const std::optional<Subscription> record = co_await reading;
  if (!*alive || !record) co_return;
  ++outcomeSequence_;
  // refreshAttempt returns true for an applied answer even when it held no servers, which leaves
  // lastError set. Checking the record turns that case into a failure. The sequence tells two
  // outcomes apart even at equal times.
  lastOutcome_[id] = SubscriptionRefreshOutcome{
      .succeeded = succeeded && !record->lastError, .at = options_.clock->now(), .sequence = outcomeSequence_};
}

bridge::Future<void> SubscriptionsModel::storeWarning(std::string id, SubImportWarning warning) {
  const std::string code = smd::warningCode(warning);
  Subscription::Changes c;
  c.lastError = code;
  auto updating = update(id, [c](const Subscription& s) { return s.copyWith(c); });
  co_await updating;
  auto loading = load();
  co_await loading;
}

// False means no record, no stored address or a failed fetch, the last two with a warning stored
// in the record. True means an answer was applied, whatever it held. Errors while applying or
// reloading are thrown on to refreshQueued.
bridge::Future<bool> SubscriptionsModel::refreshAttempt(std::string id, std::optional<std::string> keepZaviraId,
                                                        bool pastZavira) {
  auto reading = file_->readById(id);
  const std::optional<Subscription> record = co_await reading;
  if (!record) co_return false;
  auto readingUrl = file_->readUrl(id);
  const std::optional<std::string> url = co_await readingUrl;
  if (!url) {
    auto storing = storeWarning(id, SubImportWarning::urlMissing);
    co_await storing;
    co_return false;
  }
  std::optional<SubscriptionFetchResult> fetched;
  std::exception_ptr fetchFailure;
  try {
    auto fetching = fetchWithIdentity(*record, *url, pastZavira);
    fetched = co_await fetching;
  } catch (...) {
    fetchFailure = std::current_exception();
  }
  if (fetchFailure) {
    log(std::string(smd::kTag) + "the refresh of " + id + " failed: " + smd::redacted(fetchFailure));
    // A 404 gets its own warning and other failures become refreshFailed. The fetch error ends
    // here as a false result and is not thrown.
    const SubImportWarning warning = smd::isHttp404(fetchFailure) ? SubImportWarning::notFound
                                                                  : SubImportWarning::refreshFailed;
    auto storing = storeWarning(id, warning);
    co_await storing;
    co_return false;
  }
  auto applying = applyFetched(id, *fetched, std::move(keepZaviraId), true);
  co_await applying;
  // The list is reloaded before the hook, because runRoutingHook takes the record from
  // subscriptions_ and would otherwise pass the state from before this answer.
  auto loading = load();
  co_await loading;
  auto hook = runRoutingHook(id, *fetched, std::nullopt);
  co_await hook;
  co_return true;
}

bridge::Future<void> SubscriptionsModel::refreshAll(std::optional<std::string> keepZaviraId) {
  // A call during a running pass joins it and gets the same future; its own keepZaviraId is then
  // not used.
  if (refreshAllRun_) return *refreshAllRun_;
  bridge::Promise<void> done;
  refreshAllRun_ = done.future();
  auto pass = refreshAllPass(std::move(keepZaviraId));
  auto alive = alive_;
  pass.then([this, alive, done](const Future<void>& f) mutable {
    // The reset comes before done is completed, so a caller that wakes up and calls refreshAll
    // again gets a new pass and not the finished one.
    if (*alive) refreshAllRun_.reset();
    if (f.failed()) {
      try {
        f.get();
      } catch (...) {
        done.set_error(std::current_exception());
      }
    } else {
      done.set_value();
    }
  });
  // The pass may have ended at once (nothing to refresh).
  return done.future();
}

// Swallows and logs the error, so one failing subscription does not end the waiting loop of
// refreshAllPass for the others.
bridge::Future<void> SubscriptionsModel::refreshLogged(std::string id, std::optional<std::string> keepZaviraId) {
  try {
    auto refreshing = refresh(id, std::move(keepZaviraId), false);
    co_await refreshing;
  } catch (...) {
    log("subscription refresh failed: " + smd::redacted(std::current_exception()));
  }
}

bridge::Future<void> SubscriptionsModel::refreshAllPass(std::optional<std::string> keepZaviraId) {
  auto alive = alive_;
  try {
    auto removing = removeGoneServers(keepZaviraId);
    co_await removing;
  } catch (...) {
    log(std::string(smd::kTag) +
        "the servers gone from their subscription could not be removed: " + smd::redacted(std::current_exception()));
  }
  if (!*alive) co_return;
  std::vector<Subscription> all;
  std::exception_ptr readFailure;
  try {
    auto reading = file_->readAll();
    all = co_await reading;
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure) {
    log(std::string(smd::kTag) + "no subscriptions to refresh: " + smd::redacted(readFailure));
    co_return;
  }
  if (!*alive) co_return;
  const auto now = options_.clock->now();
  std::vector<Future<void>> started;
  for (const auto& s : all) {
    const auto period = s.refreshIntervalHours();
    // A subscription without an interval is left out of these passes; refresh can still be called
    // for it directly.
    if (!period) continue;
    if (s.lastFetchedAt) {
      // With a period of 12 hours, a fetch 5 hours ago is skipped and one exactly 12 hours ago is
      // due. A subscription without lastFetchedAt goes straight to the next test.
      const auto fetchedAt = std::chrono::time_point_cast<common::Clock::TimePoint::duration>(*s.lastFetchedAt);
      // A clock set back (a fetch "in the future") makes it due at once.
      if (fetchedAt <= now && now - fetchedAt < std::chrono::hours(*period)) continue;
    }
    // lastFetchedAt does not move when a fetch fails, so without this second test a failing
    // subscription would be tried again on every pass. A clock set back makes it due here too.
    if (const auto it = lastAttemptAt_.find(s.id); it != lastAttemptAt_.end()) {
      if (it->second <= now && now - it->second < options_.retrySpacing) continue;
    }
    lastAttemptAt_[s.id] = now;
    // The due refreshes are all started before the first is awaited, so a slow provider does not
    // hold up the start of the others.
    started.push_back(refreshLogged(s.id, keepZaviraId));
  }
  for (auto& f : started) {
    co_await f;
  }
}

// ---- record changes ----

bridge::Future<std::optional<Subscription>> SubscriptionsModel::update(
    std::string id, std::function<Subscription(const Subscription&)> change) {
  return file_->update(std::move(id), std::move(change));
}

bridge::Future<bool> SubscriptionsModel::setUserAgentAndRefresh(std::string id, std::string userAgent,
                                                                std::optional<std::string> activeZaviraId) {
  // The update reads the record itself: none when the id is gone.
  auto updating = update(id, [userAgent](const Subscription& s) {
    Subscription next = s;
    next.ua = userAgent;
    return next;
  });
  // False for an unknown id. From here on the new user agent is saved, even if the refresh then
  // fails or is declined.
  if (!co_await updating) co_return false;
  auto loading = load();
  co_await loading;
  auto refreshing = refresh(std::move(id), std::move(activeZaviraId));
  co_return co_await refreshing;
}

bridge::Future<void> SubscriptionsModel::setRoutingAnswer(std::string id, std::optional<SeenRoutingProfile> answered,
                                                          std::optional<std::string> previousPreset,
                                                          bool clearPreviousPreset, bool seen) {
  auto updating = update(id, [answered, previousPreset, clearPreviousPreset, seen](const Subscription& s) {
    Subscription::Changes c;
    c.routingPreviousPreset = previousPreset;
    c.clearRoutingPreviousPreset = clearPreviousPreset;
    c.routingProfileSeen = seen;
    Subscription next = s.copyWith(c);
    // The answer itself may be cleared too.
    next.routingAnswered = answered;
    return next;
  });
  co_await updating;
  auto loading = load();
  co_await loading;
}

bridge::Future<void> SubscriptionsModel::runRoutingHook(std::string id, SubscriptionFetchResult fetched,
                                                        std::optional<bool> answer) {
  if (!host_.routingHook) co_return;
  const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                               [&](const Subscription& s) { return s.id == id; });
  if (it == subscriptions_.end()) co_return;
  // A copy, since a load during the hook's wait replaces the vector the iterator points into. A
  // failing hook is only logged and does not spoil the refresh.
  const Subscription record = *it;
  try {
    auto hook = host_.routingHook(record, fetched, answer);
    co_await hook;
  } catch (...) {
    log("subscription routing hook failed: " + shell::errorTypeName(std::current_exception()));
  }
}

bridge::Future<void> SubscriptionsModel::runDeletionHook(Subscription record) {
  if (!host_.deletionHook) co_return;
  auto hook = host_.deletionHook(record);
  co_await hook;
}

// The record leaves the file last, after the tunnels and the deletion hook. When an earlier step
// fails, the subscription is still on disk, becomes visible again once the pending mark is lifted,
// and can be removed anew.
bridge::Future<void> SubscriptionsModel::remove(std::string id, std::function<Future<void>()> beforeDeletion) {
  if (pendingIds_.contains(id)) co_return;
  auto alive = alive_;
  pendingIds_.insert(id);
  emit changed();
  std::exception_ptr failure;
  try {
    // The refresh in flight finishes first, so it cannot bring tunnels back.
    if (const auto it = inFlight_.find(id); it != inFlight_.end()) {
      // The tail completes without an error even when its refresh failed, so that failure does not
      // stop the removal. A copy is awaited because the map entry is erased when the refresh ends.
      auto tail = it->second.second;
      co_await tail;
    }
    if (beforeDeletion) {
      auto before = beforeDeletion();
      co_await before;
    }
    auto reading = store_.readSortedEntries();
    const std::vector<tunnels::ZaviraEntry> entries = co_await reading;
    for (const auto& e : entries) {
      if (tunnels::entrySubscriptionId(e) != id) continue;
      auto removing = store_.remove(tunnels::entryId(e));
      co_await removing;
    }
    auto pruning = autoEntries_.pruneAlone();
    co_await pruning;
    auto reloading = runZavirasChanged();
    co_await reloading;
    std::optional<Subscription> record;
    for (const auto& s : subscriptions_)
      if (s.id == id) record = s;
    if (record && host_.deletionHook) {
      // A failing deletion hook is logged and the removal goes on; a failing beforeDeletion, by
      // contrast, stops it before anything is deleted.
      std::exception_ptr hookFailure;
      try {
        auto hook = host_.deletionHook(*record);
        co_await hook;
      } catch (...) {
        hookFailure = std::current_exception();
      }
      if (hookFailure) log("subscription delete hook failed: " + shell::errorTypeName(hookFailure));
    }
    auto removingRecord = file_->remove(id);
    co_await removingRecord;
    auto rereading = file_->readAll();
    std::vector<Subscription> all = co_await rereading;
    if (*alive) {
      subscriptions_ = std::move(all);
      lastOutcome_.erase(id);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // The mark is lifted after success and after failure alike, otherwise a subscription that could
  // not be removed would stay hidden and refuse refreshes.
  pendingIds_.erase(id);
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

// ---- fetch ----

SubscriptionIdentity& SubscriptionsModel::identity() {
  if (!identity_) identity_ = std::make_unique<SubscriptionIdentity>(secrets_);
  return *identity_;
}

bridge::Future<bridge::DeviceIdentity> SubscriptionsModel::identityFor(std::string url) {
  return identity().deviceIdentityFor(std::move(url));
}

bridge::Future<SubscriptionFetchResult> SubscriptionsModel::fetchWithIdentity(Subscription record, std::string url,
                                                                              bool pastZavira) {
  if (options_.fetch) return options_.fetch(record, url, pastZavira);
  return fetchSubscriptionWithIdentity(api_, identity(), record, std::move(url), pastZavira);
}

// ---- applying an answer ----

bridge::Future<void> SubscriptionsModel::applyFetched(std::string id, SubscriptionFetchResult fetched,
                                                      std::optional<std::string> keepZaviraId, bool notifyAutoSync) {
  // Three kinds of answer are handled. A device note stores a warning and leaves servers and
  // proxies alone; servers are planned into the store and clear lastError; an answer with neither
  // keeps the existing entries and stores why there were no servers.
  auto reading = file_->readById(id);
  const std::optional<Subscription> record = co_await reading;
  if (!record) co_return;
  const Subscription::Changes common = smd::commonChanges(fetched);

  if (fetched.deviceNote != SubDeviceLimit::none) {
    Subscription::Changes c = common;
    if (fetched.deviceNote == SubDeviceLimit::limitReached) {
      if (fetched.deviceLimitAnnounce) {
        c.deviceLimitAnnounce = fetched.deviceLimitAnnounce;
      } else {
        c.clearDeviceLimitAnnounce = true;
      }
      c.lastError = smd::warningCode(SubImportWarning::deviceLimitReached);
    } else {
      c.clearDeviceLimitAnnounce = true;
      c.lastError = smd::warningCode(SubImportWarning::deviceIdRequired);
    }
    auto updating = update(id, [c](const Subscription& s) { return s.copyWith(c); });
    co_await updating;
    co_return;
  }

  const SubscriptionTime now = smd::subscriptionNow(*options_.clock);
  if (!fetched.servers.empty()) {
    auto rereading = file_->readById(id);
    const std::optional<Subscription> current = co_await rereading;
    if (current) {
      // New group ids come first, then the known ones not repeated, cut to 64 so the oldest fall
      // off the end: b, c fetched with a, b known gives b, c, a.
      std::vector<std::string> known = smd::groupIds(fetched.groups);
      for (const auto& k : current->knownGroupIds)
        if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
      if (known.size() > smd::kKnownGroupIdsKept) known.resize(smd::kKnownGroupIdsKept);
      const bool unchanged = current->serverGroups.empty() && fetched.groups.empty() && current->knownGroupIds == known;
      if (!unchanged) {
        Subscription next = *current;
        next.serverGroups = fetched.groups;
        next.knownGroupIds = known;
        // Saved before applyServers, because followMovedServers reads the groups and known ids
        // back from the file.
        auto saving = file_->save(std::move(next));
        co_await saving;
      }
    }
    // lastFetchedAt is written after this has succeeded. If applying throws, the old time stays
    // and the answer does not count as a fetch for the schedule.
    auto applying = applyServers(id, fetched, keepZaviraId, notifyAutoSync);
    co_await applying;
    // With false, an answer that has servers but no proxies clears the stored links and proxies;
    // the branch without servers passes true and keeps them.
    auto storing = storeTelegramProxies(id, fetched, false);
    const std::optional<std::vector<TelegramProxy>> proxies = co_await storing;
    Subscription::Changes c = common;
    c.lastFetchedAt = now;
    c.clearLastError = true;
    c.clearDeviceLimitAnnounce = true;
    if (proxies) c.telegramProxies = *proxies;
    auto updating = update(id, [c](const Subscription& s) { return s.copyWith(c); });
    co_await updating;
    co_return;
  }

  auto storing = storeTelegramProxies(id, fetched, true);
  const std::optional<std::vector<TelegramProxy>> proxies = co_await storing;
  Subscription::Changes c = common;
  c.lastError = smd::warningCode(smd::noServerWarning(fetched));
  // Proxies alone count as a fetch for the schedule, though lastError still says that no servers
  // came.
  if (!fetched.telegramProxies.empty()) c.lastFetchedAt = now;
  if (proxies) c.telegramProxies = *proxies;
  auto updating = update(id, [c](const Subscription& s) { return s.copyWith(c); });
  co_await updating;
}

// nullopt tells the caller to leave the record's proxies as they are, while an empty list replaces
// them. The links go to the secure store and the proxies back to the caller, in the same order.
bridge::Future<std::optional<std::vector<TelegramProxy>>> SubscriptionsModel::storeTelegramProxies(
    std::string id, SubscriptionFetchResult fetched, bool onlyWhenAny) {
  if (onlyWhenAny && fetched.telegramProxies.empty()) co_return std::nullopt;
  auto reading = file_->readById(id);
  const std::optional<Subscription> record = co_await reading;
  if (!record) co_return std::nullopt;
  std::vector<std::string> links;
  std::vector<TelegramProxy> proxies;
  for (const auto& p : fetched.telegramProxies) {
    links.push_back(p.link);
    proxies.push_back(p.proxy);
  }
  auto writing = file_->writeTelegramLinks(id, std::move(links));
  co_await writing;
  co_return proxies;
}

bridge::Future<void> SubscriptionsModel::applyServers(std::string id, SubscriptionFetchResult fetched,
                                                      std::optional<std::string> keepZaviraId, bool notifyAutoSync) {
  auto alive = alive_;
  auto reading = store_.readSortedEntries();
  const std::vector<tunnels::ZaviraEntry> all = co_await reading;
  std::vector<tunnels::ZaviraEntry> mine;
  // Auto entries are left out of the plan, as syncAutoEntries takes care of them further down.
  for (const auto& e : all)
    if (tunnels::entrySubscriptionId(e) == id && !tunnels::isAutoEntry(e)) mine.push_back(e);
  auto filling = tunnels::fillMissingEndpointKeys(store_, api_, std::move(mine));
  mine = co_await filling;
  if (!*alive) co_return;
  // Asked after the waits above, so an entry that became active meanwhile is kept as well.
  const std::set<std::string> keep = keepIds(keepZaviraId);
  auto steps = tunnels::planSubscriptionEntries(keep, mine, smd::planItems(fetched));
  auto applying = tunnels::applySubscriptionPlan(store_, id, std::move(steps), options_.clock, options_.newEntryId);
  tunnels::MovedItemKeys moved = co_await applying;
  if (!*alive) co_return;
  if (!moved.empty()) {
    auto following = followMovedServers(id, std::move(moved));
    co_await following;
  }
  const std::optional<std::string> active = activeId();
  auto syncing = syncAutoEntries(id, active ? active : keepZaviraId);
  const AutoEntriesSyncResult result = co_await syncing;
  auto reloading = runZavirasChanged();
  co_await reloading;
  if (*alive && notifyAutoSync && host_.autoSynced) host_.autoSynced(id, result);
}

// Best effort: a failed read is logged and ends it, a failed move is logged and the next id is
// tried, so applyServers goes on either way.
bridge::Future<void> SubscriptionsModel::followMovedServers(std::string id, tunnels::MovedItemKeys moved) {
  auto alive = alive_;
  std::vector<std::string> ids;
  std::exception_ptr readFailure;
  try {
    auto readingRecord = file_->readById(id);
    const std::optional<Subscription> record = co_await readingRecord;
    auto readingEntries = store_.readAll();
    const std::vector<tunnels::ZaviraEntry> entries = co_await readingEntries;
    const std::vector<std::string> groups = record ? smd::groupIds(record->serverGroups) : std::vector<std::string>{};
    const std::vector<std::string> known = record ? record->knownGroupIds : std::vector<std::string>{};
    ids = tunnels::autoMemoryKeysOf(entries, id, groups, known);
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure) {
    log(std::string(smd::kTag) +
        "the marks of servers that moved to a new link could not follow them: " + shell::errorTypeName(readFailure));
    co_return;
  }
  if (!host_.moveMarks) co_return;
  for (const auto& autoId : ids) {
    if (!*alive) co_return;
    std::exception_ptr failure;
    try {
      auto moving = host_.moveMarks(autoId, moved);
      co_await moving;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log(std::string(smd::kTag) + "the marks of " + autoId +
          " could not follow servers that moved to a new link: " + smd::redacted(failure));
    }
  }
}

// A time marks the entry for removal and none clears the mark. A marked entry stays in the store
// until removeGoneServers deletes it in a later pass.
bridge::Future<void> SubscriptionsModel::setRemovedFromSubscription(std::string entryId,
                                                                    std::optional<tunnels::EntryTime> at) {
  auto updating = store_.update(entryId, [at](const tunnels::ZaviraEntry& e) -> std::optional<tunnels::ZaviraEntry> {
    tunnels::EntryChanges changes;
    if (at) {
      changes.removedFromSubAt = *at;
    } else {
      changes.clearRemovalMark = true;
    }
    return tunnels::copyWith(e, changes);
  });
  co_await updating;
}

bridge::Future<AutoEntriesSyncResult> SubscriptionsModel::syncAutoEntries(
    std::string id, std::optional<std::string> preferredZaviraId) {
  const bool on = host_.autoEntriesOn ? host_.autoEntriesOn() : false;
  std::exception_ptr failure;
  AutoEntriesSyncResult result;
  try {
    auto syncing = autoEntries_.syncSubscription(id, preferredZaviraId, on);
    tunnels::AutoEntries::SubscriptionSync sync = co_await syncing;
    result = AutoEntriesSyncResult{std::move(sync.orderedIds), std::move(sync.changedIds)};
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed sync is not thrown on. The ids are then read from the store as they stand and
  // changedIds stays empty; if that read fails too, the result is empty.
  if (!failure) co_return result;
  log(std::string(smd::kTag) + "the «Авто» entries of a subscription could not be synced: " + smd::redacted(failure));
  try {
    auto reading = store_.readAll();
    const std::vector<tunnels::ZaviraEntry> entries = co_await reading;
    result.ids = tunnels::AutoEntries::orderedIds(entries, id);
  } catch (...) {
    result.ids.clear();
  }
  co_return result;
}

// Returns whether anything was removed; with nothing gone, pruning and the host's reload are
// skipped.
bridge::Future<bool> SubscriptionsModel::removeGoneServers(std::optional<std::string> keepZaviraId) {
  const std::set<std::string> keep = keepIds(keepZaviraId);
  auto reading = store_.readAll();
  const std::vector<tunnels::ZaviraEntry> entries = co_await reading;
  std::vector<std::string> gone;
  for (const auto& e : entries) {
    if (!tunnels::entrySubscriptionId(e) || !tunnels::entryRemovedFromSubAt(e) || tunnels::isAutoEntry(e)) continue;
    // A kept entry keeps its mark, so a later pass deletes it once it is no longer active.
    if (keep.contains(tunnels::entryId(e))) continue;
    gone.push_back(tunnels::entryId(e));
  }
  if (gone.empty()) co_return false;
  for (const auto& entryId : gone) {
    auto removing = store_.remove(entryId);
    co_await removing;
  }
  auto pruning = autoEntries_.pruneAlone();
  co_await pruning;
  auto reloading = runZavirasChanged();
  co_await reloading;
  co_return true;
}

// ---- scheduler ----

SubscriptionRefreshScheduler::SubscriptionRefreshScheduler(
    std::function<bridge::Future<void>(std::optional<std::string>)> refreshAll,
    std::function<std::optional<std::string>()> activeZaviraId, Step before, Step afterResume, shell::LogSink log,
    std::shared_ptr<common::Clock> clock, QObject* parent)
    : QObject(parent),
      refreshAll_(std::move(refreshAll)),
      activeZaviraId_(std::move(activeZaviraId)),
      before_(std::move(before)),
      afterResume_(std::move(afterResume)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : common::systemClock()) {}

SubscriptionRefreshScheduler::~SubscriptionRefreshScheduler() {
  *alive_ = false;
  // The timer's callback captures this, so a timer still waiting has to be cancelled.
  if (timer_) clock_->cancel(*timer_);
}

// A second call does nothing. Until the first call runPass returns at once, so becoming active
// beforehand starts no pass.
void SubscriptionRefreshScheduler::start() {
  if (started_) return;
  started_ = true;
  armPeriodic();
  runPass("startup");
}

void SubscriptionRefreshScheduler::armPeriodic() {
  timer_ = clock_->schedule(kPeriod, [this] {
    // The fired timer is forgotten before the next is set, and the next is set before the pass
    // starts, so a long or failing pass does not delay the period.
    timer_.reset();
    armPeriodic();
    runPass("periodic");
  });
}

void SubscriptionRefreshScheduler::onLifecycle(Qt::ApplicationState state) {
  if (state == Qt::ApplicationActive) runPass("resume", afterResume_);
}

void SubscriptionRefreshScheduler::runPass(const std::string& reason, Step after) {
  if (!started_) return;
  auto running = pass(reason, std::move(after));
  const std::string r = reason;
  auto log = log_;
  // pass itself logs failures of the before step and of the refresh, so what arrives here is a
  // failed after step. The copies of log and reason keep the callback from needing this object.
  running.then([r, log](const bridge::Future<void>& f) {
    if (f.failed() && log) log("subscription refresh (" + r + "): " + smd::redacted(f.error()));
  });
}

// A failed before step or refresh is logged and the next step still runs. Once the scheduler is
// destroyed, no further step starts.
bridge::Future<void> SubscriptionRefreshScheduler::pass(std::string reason, Step after) {
  auto alive = alive_;
  if (before_) {
    try {
      auto before = before_();
      co_await before;
    } catch (...) {
      if (log_) log_("subscription refresh (" + reason + "): before: " + smd::redacted(std::current_exception()));
    }
  }
  if (!*alive) co_return;
  try {
    const std::optional<std::string> active = activeZaviraId_ ? activeZaviraId_() : std::nullopt;
    auto refreshing = refreshAll_(active);
    co_await refreshing;
  } catch (...) {
    if (log_) log_("subscription refresh (" + reason + "): " + smd::redacted(std::current_exception()));
  }
  if (!*alive) co_return;
  if (after) {
    auto afterStep = after();
    co_await afterStep;
  }
}

}  // namespace vexo::app::imports
