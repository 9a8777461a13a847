/*
 * Keeps the routing preset that a subscription brings in step with its fetched profiles and the
 * user's answers. A fetched profile becomes a pending offer, an update of the installed preset, or
 * nothing, as isNewerStamp decides. Accepting, declining, switching and deleting run as steps on
 * one queue through enqueue, while refetches and geo file downloads run outside it and check the
 * state again afterwards. Steps take copies of records and offers, because the lists can change
 * during a wait. The answer given is written back with setRoutingAnswer, so the same version is
 * not offered twice.
 */
#include "app/routing/subscription_routing_hooks.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <exception>
#include <utility>
#include <variant>

#include "app/bridge/errors.hpp"
#include "app/common/display_texts.hpp"
#include "app/common/enums.hpp"
#include "app/common/values.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/routing/routing_preset_title.hpp"

namespace vexo::app::routing {

namespace sub_routing_hooks_detail {

// A void step as a flag, so one chain runner serves both kinds.
bridge::Future<bool> doneAsTrue(std::function<bridge::Future<void>()> action) {
  // action is a by-value parameter and so lives in the coroutine's frame; what its lambda captured
  // lasts until the wait is over.
  auto running = action();
  co_await running;
  co_return true;
}

// A future that is ready at once; the queue starts with it as its tail, so the first step has
// nothing to wait for.
bridge::Future<void> settled() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

std::optional<std::uint64_t> stampForCore(std::optional<std::int64_t> stamp) {
  // A negative stamp is passed as none. Cast to unsigned, -1 would become the largest possible
  // value and look newer than any real date.
  if (!stamp || *stamp < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*stamp);
}

}  // namespace sub_routing_hooks_detail

// With nothing stored, a candidate counts as newer. When both carry a date the later one wins and
// the fingerprint is ignored: 200 against 100 is newer, 200 against 200 is not. When a date is
// missing on either side, a different fingerprint is enough, so "newer" then just means
// "different".
bool isNewerStamp(const SeenRoutingProfile& candidate, const std::optional<SeenRoutingProfile>& stored) {
  if (!stored) return true;
  if (candidate.lastUpdated && stored->lastUpdated) return *candidate.lastUpdated > *stored->lastUpdated;
  return candidate.fingerprint != stored->fingerprint;
}

namespace sub_routing_hooks_detail {

// Rethrows the stored exception to learn its type. A subscription answer of 404 gives "404"; other
// errors, including other WgErrors, give "-". The result is for the log line alone.
std::string httpStatusOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    if (const auto* status = std::get_if<bridge::WgError::SubscriptionHttpStatus>(&e.error().value))
      return std::to_string(status->field0);
  } catch (...) {
  }
  return "-";
}

// Gives no offer when the subscription is unknown, the device was refused or the answer held no
// profile; a missing URL and a failed fetch are thrown to the caller.
bridge::Future<std::optional<RoutingProfileOffer>> refetchForRouting(imports::SubscriptionsModel& model,
                                                                     shell::LogSink log, std::string id) {
  // A copy, so it stays valid across the waits even if the model's list changes.
  const std::optional<Subscription> record = model.byId(id);
  if (!record) co_return std::nullopt;
  auto readingUrl = model.file().readUrl(id);
  const std::optional<std::string> url = co_await readingUrl;
  if (!url) throw common::SubscriptionUrlMissing();
  std::optional<imports::SubscriptionFetchResult> fetched;
  std::exception_ptr failure;
  try {
    auto fetching = model.fetchWithIdentity(*record, *url);
    fetched = co_await fetching;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The log gets the status and not the URL or the error's text; the error itself goes on to the
    // caller.
    if (log) log("subscription refetch failed (HTTP " + httpStatusOf(failure) + ")");
    std::rethrow_exception(failure);
  }
  // A provider that refused this device sends no profile to apply.
  if (fetched->deviceNote == common::SubDeviceLimit::limitReached) co_return std::nullopt;
  co_return fetched->routingProfile;
}

}  // namespace sub_routing_hooks_detail

// The functions keep a reference to the model, so the model must outlive the hooks built from
// them. Each call to list reads the model's current state.
SubscriptionRoutingHooks::Subscriptions SubscriptionRoutingHooks::Subscriptions::fromModel(
    imports::SubscriptionsModel& model, shell::LogSink log) {
  Subscriptions s;
  s.refetchForRouting = [&model, log](std::string id) {
    return sub_routing_hooks_detail::refetchForRouting(model, log, std::move(id));
  };
  s.list = [&model] { return model.subscriptions(); };
  s.setRoutingAnswer = [&model](std::string id, std::optional<SeenRoutingProfile> answered,
                                std::optional<std::string> previous, bool clearPrevious, bool seen) {
    return model.setRoutingAnswer(std::move(id), std::move(answered), std::move(previous), clearPrevious, seen);
  };
  return s;
}

// appState, presets and api are held as references and must outlive this object. tail_ starts as a
// settled future.
SubscriptionRoutingHooks::SubscriptionRoutingHooks(shell::AppStateModel& appState, shell::PresetsListModel& presets,
                                                   Subscriptions subscriptions, const bridge::CoreApi& api,
                                                   std::function<bool()> tunnelUp, shell::LogSink log, QObject* parent)
    : QObject(parent),
      appState_(appState),
      presets_(presets),
      subscriptions_(std::move(subscriptions)),
      api_(api),
      tunnelUp_(std::move(tunnelUp)),
      log_(std::move(log)),
      tail_(sub_routing_hooks_detail::settled()) {}

// Coroutines that are still waiting hold their own share of this flag. After a wait they read it
// to learn that this is gone before they touch a member.
SubscriptionRoutingHooks::~SubscriptionRoutingHooks() { *alive_ = false; }

// ---- offers ----

void SubscriptionRoutingHooks::setPendingOffer(const std::string& subscriptionId, PendingOffer offer) {
  const auto it = std::find_if(pendingOfferMap_.begin(), pendingOfferMap_.end(),
                               [&](const PendingOfferEntry& e) { return e.subscriptionId == subscriptionId; });
  // An empty offer means removal. The function returns without a signal when there is nothing to
  // remove or the same pointer is set again, so changed is sent for real changes.
  if (!offer) {
    if (it == pendingOfferMap_.end()) return;
    pendingOfferMap_.erase(it);
  } else if (it == pendingOfferMap_.end()) {
    pendingOfferMap_.push_back({subscriptionId, std::move(offer)});
  } else {
    // Compares the pointers, not the profiles: an equal profile in a new object still counts as a
    // change.
    if (it->offer == offer) return;
    it->offer = std::move(offer);
  }
  notifyUnlessDisposed();
}

void SubscriptionRoutingHooks::setPendingOffer(const std::string& subscriptionId,
                                               std::optional<RoutingProfileOffer> offer) {
  setPendingOffer(subscriptionId,
                  offer ? std::make_shared<const RoutingProfileOffer>(std::move(*offer)) : PendingOffer{});
}

// The pointer lives as long as the entry holds that offer. Callers that go on to drop the entry
// copy the offer first.
const RoutingProfileOffer* SubscriptionRoutingHooks::pendingOfferOf(const std::string& subscriptionId) const {
  for (const PendingOfferEntry& e : pendingOfferMap_) {
    if (e.subscriptionId == subscriptionId) return e.offer.get();
  }
  return nullptr;
}

void SubscriptionRoutingHooks::dropPending(const std::string& subscriptionId) {
  setPendingOffer(subscriptionId, PendingOffer{});
}

void SubscriptionRoutingHooks::notifyUnlessDisposed() {
  // dispose silences this signal and nothing else; steps already queued still run.
  if (!disposed_) emit changed();
}

void SubscriptionRoutingHooks::dispose() { disposed_ = true; }

// Returns a copy of the record as it is now. Steps call it again after a wait, since the
// subscription may have been changed or deleted meanwhile.
std::optional<Subscription> SubscriptionRoutingHooks::findSubscription(const std::string& id) const {
  if (!subscriptions_.list) return std::nullopt;
  for (const Subscription& s : subscriptions_.list()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// The first preset that carries the subscription's id counts as its installed one.
std::optional<shell::PresetListEntry> SubscriptionRoutingHooks::storedPresetOf(
    const std::string& subscriptionId) const {
  for (const shell::PresetListEntry& p : presets_.presets()) {
    if (p.subscriptionId == subscriptionId) return p;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, SeenRoutingProfile>> SubscriptionRoutingHooks::remembered(
    const std::string& subscriptionId) const {
  const auto it = stored_.find(subscriptionId);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

// Finds the version of the installed preset from the best source at hand. First comes what this
// object stored itself, which has the fingerprint. Next is the answered version, if its date
// equals the preset's: with both at 200 the answer's fingerprint can be used as well. Then the
// bare date, with an empty fingerprint. With none of these the result is empty, and isNewerStamp
// treats an offer as newer.
std::optional<SeenRoutingProfile> SubscriptionRoutingHooks::storedStampOf(
    const std::optional<Subscription>& subscription, const shell::PresetListEntry& preset) const {
  if (preset.subscriptionId) {
    // The remembered entry must be about this very preset; the subscription may have had another
    // one under a different id.
    if (const auto it = stored_.find(*preset.subscriptionId); it != stored_.end() && it->second.first == preset.id) {
      return it->second.second;
    }
  }
  const std::optional<std::int64_t> presetStamp =
      preset.lastUpdated ? std::optional<std::int64_t>(static_cast<std::int64_t>(*preset.lastUpdated)) : std::nullopt;
  // The date must be present, because two missing dates would compare equal and tie the answer to
  // an undated preset.
  if (subscription && subscription->routingAnswered && subscription->routingAnswered->lastUpdated &&
      subscription->routingAnswered->lastUpdated == presetStamp) {
    return subscription->routingAnswered;
  }
  if (presetStamp) return SeenRoutingProfile{presetStamp, {}};
  return std::nullopt;
}

bool SubscriptionRoutingHooks::offerIsNewer(const std::optional<Subscription>& subscription,
                                            const shell::PresetListEntry& preset,
                                            const RoutingProfileOffer& offer) const {
  return isNewerStamp(offer.seen(), storedStampOf(subscription, preset));
}

// ---- the chain ----

bridge::Future<void> SubscriptionRoutingHooks::loadPresetsWhenEmpty() {
  // Does nothing once presets are there. A failed load is logged and not thrown, so callers go on
  // with an empty list.
  if (!presets_.presets().empty()) co_return;
  std::exception_ptr failure;
  try {
    auto loading = presets_.load();
    co_await loading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    log_("subscription routing: the presets were not read: " + diagnostics::errorLogText(failure).toStdString());
}

bridge::Future<void> SubscriptionRoutingHooks::enqueue(std::function<bridge::Future<void>()> action) {
  auto running = enqueue<bool>([action] { return sub_routing_hooks_detail::doneAsTrue(action); });
  co_await running;
}

// Runs a queued step and turns an exception into a log line and the value onFailure, so callers
// need no handling of their own.
template <class T>
bridge::Future<T> SubscriptionRoutingHooks::enqueueLogged(std::function<bridge::Future<T>()> action, T onFailure,
                                                          std::string failureStep) {
  // Taken before the wait, because this may be destroyed during it; log_ is a member and must not
  // be read then.
  const auto alive = alive_;
  std::exception_ptr failure;
  T result = onFailure;
  try {
    auto running = enqueue<T>(std::move(action));
    result = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive)
    log_("subscription routing: " + failureStep + ": " + diagnostics::errorLogText(failure).toStdString());
  co_return failure ? onFailure : result;
}

bridge::Future<void> SubscriptionRoutingHooks::enqueueLogged(std::function<bridge::Future<void>()> action,
                                                             std::string failureStep) {
  // Reuses the bool version; the result is dropped, so a caller cannot tell a logged failure from
  // success.
  auto running = enqueueLogged<bool>([action] { return sub_routing_hooks_detail::doneAsTrue(action); }, false,
                                     std::move(failureStep));
  co_await running;
}

// ---- apply ----

bridge::Future<RoutingApplyResult> SubscriptionRoutingHooks::applyOffer(std::string subscriptionId) {
  return enqueueLogged<RoutingApplyResult>([this, subscriptionId] { return storeStep(subscriptionId); },
                                           RoutingApplyResult::failed, "apply failed");
}

// Looks the offer up when the step runs, not when it is queued: an earlier step may have replaced
// or dropped it.
bridge::Future<RoutingApplyResult> SubscriptionRoutingHooks::storeStep(std::string subscriptionId) {
  std::optional<RoutingProfileOffer> profile;
  if (const RoutingProfileOffer* held = pendingOfferOf(subscriptionId)) profile = *held;
  return storeProfile(std::move(subscriptionId), std::move(profile));
}

// Installs the profile if it is needed, then makes the subscription's preset active. Without a
// profile it activates what is already installed; with neither the answer is noProfile.
bridge::Future<RoutingApplyResult> SubscriptionRoutingHooks::storeProfile(std::string subscriptionId,
                                                                          std::optional<RoutingProfileOffer> profile) {
  const std::optional<Subscription> subscription = findSubscription(subscriptionId);
  if (!subscription) {
    dropPending(subscriptionId);
    co_return RoutingApplyResult::noProfile;
  }
  // Dropped before the first wait, so the question disappears at once. A failure further down does
  // not bring it back.
  dropPending(subscriptionId);
  const std::optional<shell::PresetListEntry> stored = storedPresetOf(subscriptionId);

  std::optional<std::string> presetId = stored ? std::optional(stored->id) : std::nullopt;
  // Installed when there is no preset yet or the profile is newer. An offer dated 100 against a
  // stored 200 is not installed, and the stored preset is activated as it is.
  if (profile && (!stored || isNewerStamp(profile->seen(), storedStampOf(subscription, *stored)))) {
    std::exception_ptr failure;
    try {
      auto installing = installProfilePreset(*subscription, *profile);
      presetId = co_await installing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log_("subscription routing: \"" + profile->name +
           "\" was not stored: " + diagnostics::errorLogText(failure).toStdString());
      co_return RoutingApplyResult::failed;
    }
  }
  if (!presetId) co_return RoutingApplyResult::noProfile;

  // The version to record as answered: the profile's own stamp or, without a profile, that of the
  // installed preset.
  std::optional<SeenRoutingProfile> version;
  if (profile) {
    version = profile->seen();
  } else if (const auto now = storedPresetOf(subscriptionId); now && now->id == *presetId) {
    version = storedStampOf(subscription, *now);
  }
  std::exception_ptr failure;
  try {
    auto activating = makeActive(subscriptionId, *presetId, version, profile.has_value());
    co_await activating;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_("subscription routing: \"" + *presetId +
         "\" was not made active: " + diagnostics::errorLogText(failure).toStdString());
    co_return RoutingApplyResult::failed;
  }
  // While a tunnel is up the new routing counts from the next connection. A missing tunnelUp_ is
  // treated as no tunnel.
  co_return (tunnelUp_ && tunnelUp_()) ? RoutingApplyResult::appliedNextConnect : RoutingApplyResult::applied;
}

// Stores the profile as the subscription's preset and returns its id. It does not make a new
// preset active, unless it takes over from an older one that was. Errors of the install call and
// of the final switch are thrown; a failed reload is logged.
bridge::Future<std::string> SubscriptionRoutingHooks::installProfilePreset(Subscription subscription,
                                                                           RoutingProfileOffer profile) {
  const std::string base = routingPresetTitle(QString::fromStdString(profile.name),
                                              QString::fromStdString(subscription.displayName))
                               .toStdString();
  // Read before the install, which can change both the list and the subscription's preset.
  const std::optional<shell::PresetListEntry> older = storedPresetOf(subscription.id);
  const std::optional<std::string> current = older ? std::optional(older->id) : std::nullopt;
  const bool olderWasActive = older && appState_.activePresetId == older->id;

  std::set<std::string> tried;
  std::optional<bridge::PresetSummary> summary;
  // Tries names until one is free. A name that conflicts goes into tried so that the next round
  // can pick another. Another kind of error, or a conflict once tried holds
  // kRoutingPresetNameAttempts names, is thrown on.
  for (;;) {
    const std::string name = presets_.routingPresetName(base, current, tried);
    std::exception_ptr failure;
    try {
      auto installing = api_.installSubscriptionPreset(profile.body, name, subscription.id,
                                                       sub_routing_hooks_detail::stampForCore(profile.lastUpdated),
                                                       profile.fingerprint);
      summary = co_await installing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    tried.insert(name);
    if (!shell::isPresetNameConflict(failure) || static_cast<int>(tried.size()) >= kRoutingPresetNameAttempts) {
      std::rethrow_exception(failure);
    }
  }
  const std::string presetId = summary->id;
  // Remembered before the reload, so storedStampOf knows the exact version, fingerprint included,
  // even if the list cannot be read again.
  stored_[subscription.id] = {presetId, profile.seen()};
  log_("subscription routing: stored \"" + presetId + "\" (" + std::to_string(profile.droppedFields) +
       " profile fields dropped)");

  presets_.onPresetStored(presetId);
  std::exception_ptr reloadFailure;
  try {
    auto reloading = presets_.reload();
    co_await reloading;
  } catch (...) {
    reloadFailure = std::current_exception();
  }
  // The preset is already stored, so a failed reload does not fail the install.
  if (reloadFailure) {
    log_("subscription routing: the presets were not read again: " +
         diagnostics::errorLogText(reloadFailure).toStdString());
  }
  // If the install gave a new id, the active setting would still name the old preset; this moves
  // it along. With an unchanged id there is nothing to switch.
  if (olderWasActive && older->id != presetId) {
    auto activating = appState_.setActivePreset(presetId);
    co_await activating;
  }
  co_return presetId;
}

// Switches to the preset, turns routing on and records the answer. The preset comes first, so
// routing is not enabled while the former preset is still the active one.
bridge::Future<void> SubscriptionRoutingHooks::makeActive(std::string subscriptionId, std::string presetId,
                                                          std::optional<SeenRoutingProfile> version, bool fromOffer) {
  // A copy taken before the switch, which overwrites the active id; it is what the user returns to
  // when switching off.
  const std::optional<std::string> previous = appState_.activePresetId;
  if (previous != presetId) {
    auto activating = appState_.setActivePreset(presetId);
    co_await activating;
  }
  if (!appState_.routingEnabled) {
    auto enabling = appState_.setRoutingEnabled(true);
    co_await enabling;
  }
  // Read after the waits above, so that the write below starts from the current record.
  const std::optional<Subscription> record = findSubscription(subscriptionId);
  if (!record || !subscriptions_.setRoutingAnswer) co_return;
  std::optional<SeenRoutingProfile> answered = record->routingAnswered;
  // The answered version moves forward only: applying an older stored preset keeps the later
  // answer.
  if (version && isNewerStamp(*version, answered)) answered = version;
  std::optional<std::string> previousPreset = record->routingPreviousPreset;
  bool clearPrevious = false;
  // With no active preset before, the way back is cleared. A different one is remembered: going
  // from "home" to the subscription's preset keeps "home". If the preset was already active, the
  // recorded value stays, so a second apply does not make the preset its own way back.
  if (!previous) {
    previousPreset.reset();
    clearPrevious = true;
  } else if (*previous != presetId) {
    previousPreset = previous;
  }
  // Stays true once set; an offer applied now also proves that the subscription sends a profile.
  const bool seen = record->routingProfileSeen || fromOffer;
  auto updating = subscriptions_.setRoutingAnswer(subscriptionId, answered, previousPreset, clearPrevious, seen);
  co_await updating;
}

// ---- the menu's switch ----

bridge::Future<RoutingToggleResult> SubscriptionRoutingHooks::toggleSubscriptionRouting(Subscription subscription) {
  // Same guard as in enqueueLogged, but here the exception is also handed to the caller inside the
  // result.
  const auto alive = alive_;
  RoutingToggleResult result;
  std::exception_ptr failure;
  try {
    auto running = toggleRun(std::move(subscription));
    result = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (*alive)
      log_("subscription routing: the menu toggle failed: " + diagnostics::errorLogText(failure).toStdString());
    result = RoutingToggleResult{RoutingApplyResult::failed, failure};
  }
  co_return result;
}

// Runs in up to three parts: a queued step for what is already stored, a refetch outside the
// queue, then a queued store. A slow server thus does not hold up other steps.
bridge::Future<RoutingToggleResult> SubscriptionRoutingHooks::toggleRun(Subscription subscription) {
  const auto alive = alive_;
  const std::string id = subscription.id;
  auto first = enqueue<std::optional<RoutingToggleResult>>([this, id] { return toggleStep(id); });
  const std::optional<RoutingToggleResult> settled = co_await first;
  // A value means the first step has settled the matter; an empty one means that no preset is
  // installed yet.
  if (settled) co_return *settled;

  // Nothing stored for it yet: the profile comes from a fresh answer.
  std::optional<RoutingProfileOffer> profile;
  std::exception_ptr failure;
  try {
    if (!subscriptions_.refetchForRouting) co_return RoutingToggleResult{RoutingApplyResult::noProfile, nullptr};
    auto fetching = subscriptions_.refetchForRouting(id);
    profile = co_await fetching;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return RoutingToggleResult{RoutingApplyResult::failed, failure};
  // alive is tested after the fetch and before the next enqueue, which uses this.
  if (!profile || !*alive) co_return RoutingToggleResult{RoutingApplyResult::noProfile, nullptr};
  auto storing = enqueue<RoutingApplyResult>([this, id, profile]() -> bridge::Future<RoutingApplyResult> {
    // The subscription may have been deleted during the fetch or while this step waited in the
    // queue. The lambda is a plain function that returns a future; as a coroutine it would read
    // its captures from the closure, which need not outlive a wait.
    if (!findSubscription(id)) {
      bridge::Promise<RoutingApplyResult> none;
      none.set_value(RoutingApplyResult::noProfile);
      return none.future();
    }
    return storeProfile(id, profile);
  });
  const RoutingApplyResult outcome = co_await storing;
  co_return RoutingToggleResult{outcome, nullptr};
}

// Switches the installed preset on if it is not active, off if it is. An empty result means
// nothing is installed and asks toggleRun to fetch the profile.
bridge::Future<std::optional<RoutingToggleResult>> SubscriptionRoutingHooks::toggleStep(std::string subscriptionId) {
  const std::optional<Subscription> record = findSubscription(subscriptionId);
  if (!record) co_return RoutingToggleResult{RoutingApplyResult::noProfile, nullptr};
  const std::optional<shell::PresetListEntry> stored = storedPresetOf(subscriptionId);
  if (!stored) co_return std::nullopt;
  // Switching on takes the same step as accepting an offer, so a pending newer version is
  // installed along the way.
  if (appState_.activePresetId != stored->id) {
    auto applying = storeStep(subscriptionId);
    const RoutingApplyResult outcome = co_await applying;
    co_return RoutingToggleResult{outcome, nullptr};
  }
  // Switching off: the version in force is the one the user answered.
  std::optional<SeenRoutingProfile> version;
  // A pending offer is taken first because its version is the one the user would be asked about
  // next; recording it as answered keeps that question from coming back.
  if (const RoutingProfileOffer* held = pendingOfferOf(subscriptionId)) version = held->seen();
  else version = storedStampOf(record, *stored);
  dropPending(subscriptionId);
  std::exception_ptr failure;
  try {
    // Nothing is deleted here; the helper is used to leave the preset for the one that was active
    // before it.
    auto falling = fallBackFromDeletedPreset(record->routingPreviousPreset, stored->id);
    co_await falling;
  } catch (...) {
    failure = std::current_exception();
  }
  // On failure the answer is not recorded, though the pending offer is already gone.
  if (failure) {
    log_("subscription routing: no preset to go back to: " + diagnostics::errorLogText(failure).toStdString());
    co_return RoutingToggleResult{RoutingApplyResult::failed, failure};
  }
  const std::optional<SeenRoutingProfile>& answered = record->routingAnswered;
  // Wider than isNewerStamp alone: with both dates at 200 but fingerprints "g" and "f" the version
  // is not newer, yet it is recorded. The test for a missing answer comes first and guards the
  // access to its fingerprint.
  const bool recordIt = version && (!answered || isNewerStamp(*version, answered) ||
                                    version->fingerprint != answered->fingerprint);
  if (recordIt && subscriptions_.setRoutingAnswer) {
    auto answering = subscriptions_.setRoutingAnswer(subscriptionId, version, record->routingPreviousPreset, false,
                                                     record->routingProfileSeen);
    co_await answering;
  }
  const bool up = tunnelUp_ && tunnelUp_();
  co_return RoutingToggleResult{up ? RoutingApplyResult::appliedNextConnect : RoutingApplyResult::applied, nullptr};
}

// ---- not now ----

bridge::Future<void> SubscriptionRoutingHooks::declineOffer(std::string subscriptionId) {
  return enqueueLogged([this, subscriptionId] { return declineStep(subscriptionId); }, "not now failed");
}

// Declining still stores the profile as the subscription's preset, so that it can be switched on
// later; what changes is that it is not made active. The version is then recorded as answered.
bridge::Future<void> SubscriptionRoutingHooks::declineStep(std::string subscriptionId) {
  const std::optional<Subscription> subscription = findSubscription(subscriptionId);
  if (!subscription) {
    dropPending(subscriptionId);
    co_return;
  }
  const RoutingProfileOffer* held = pendingOfferOf(subscriptionId);
  if (held == nullptr) co_return;
  // Copied before the drop, which can destroy the object that held points to.
  const RoutingProfileOffer profile = *held;
  dropPending(subscriptionId);
  const std::optional<shell::PresetListEntry> stored = storedPresetOf(subscriptionId);
  if (!stored || isNewerStamp(profile.seen(), storedStampOf(subscription, *stored))) {
    std::exception_ptr failure;
    try {
      auto installing = installProfilePreset(*subscription, profile);
      co_await installing;
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed install is logged and the step goes on, because the user's answer counts even if
    // the preset could not be stored.
    if (failure)
      log_("subscription routing: \"" + profile.name +
           "\" was not stored: " + diagnostics::errorLogText(failure).toStdString());
  }
  // Looked up again, since the subscription may have been deleted during the install.
  const std::optional<Subscription> record = findSubscription(subscriptionId);
  if (!record || !subscriptions_.setRoutingAnswer) co_return;
  std::optional<SeenRoutingProfile> answered = record->routingAnswered;
  if (isNewerStamp(profile.seen(), answered)) answered = profile.seen();
  // The last argument marks the profile as seen: an offer was there to be declined.
  auto updating = subscriptions_.setRoutingAnswer(subscriptionId, answered, record->routingPreviousPreset, false, true);
  co_await updating;
}

// ---- refresh, deletions ----

bridge::Future<void> SubscriptionRoutingHooks::onFetched(Subscription record, imports::SubscriptionFetchResult fetched,
                                                         std::optional<bool> answer) {
  // An answer is given when the user decided while adding the subscription; without one the fetch
  // goes to fetchedStep, which may leave an offer pending for a later question.
  if (answer) {
    // An add with the user's answer: the offer is pending for that answer.
    if (fetched.routingProfile) setPendingOffer(record.id, fetched.routingProfile);
    if (*answer) {
      auto storing = applyOffer(record.id);
      co_await storing;
    } else {
      auto declining = declineOffer(record.id);
      co_await declining;
    }
    co_return;
  }
  auto noting = enqueueLogged([this, record, fetched] { return fetchedStep(record, fetched, std::nullopt); },
                              "a fetch was not handled");
  co_await noting;
}

bridge::Future<void> SubscriptionRoutingHooks::fetchedStep(Subscription record,
                                                           imports::SubscriptionFetchResult fetched,
                                                           std::optional<bool>) {
  // A fetch with a device note is ignored as a whole: the missing profile may be due to the
  // refusal, so a pending offer and the seen flag stay as they are.
  if (fetched.deviceNote != imports::SubDeviceLimit::none) co_return;
  if (!fetched.routingProfile) {
    dropPending(record.id);
    // The provider no longer sends a profile. The seen flag is taken back, and the record is
    // written only if the flag was set.
    if (record.routingProfileSeen && subscriptions_.setRoutingAnswer) {
      auto updating = subscriptions_.setRoutingAnswer(record.id, record.routingAnswered, record.routingPreviousPreset,
                                                      false, false);
      co_await updating;
    }
    co_return;
  }
  auto noting = noteOffer(record.id, *fetched.routingProfile);
  if (!co_await noting) co_return;
  // The geo files download outside the queue; only the update is queued.
  (void)updateInstalledProfile(record.id, *fetched.routingProfile);
}

// Decides what becomes of a fetched profile. The result does not say whether an offer is pending;
// it says whether the installed preset is older than the profile and should be updated.
bridge::Future<bool> SubscriptionRoutingHooks::noteOffer(std::string subscriptionId, RoutingProfileOffer offer) {
  const std::optional<Subscription> record = findSubscription(subscriptionId);
  if (!record) co_return false;
  // Written the first time a profile is met; later fetches skip it.
  if (!record->routingProfileSeen && subscriptions_.setRoutingAnswer) {
    auto updating = subscriptions_.setRoutingAnswer(subscriptionId, record->routingAnswered,
                                                    record->routingPreviousPreset, false, true);
    co_await updating;
  }
  const bool newerThanAnswered = isNewerStamp(offer.seen(), record->routingAnswered);
  if (const std::optional<shell::PresetListEntry> installed = storedPresetOf(subscriptionId)) {
    // The active installed preset follows the offer without a question.
    if (appState_.activePresetId == installed->id || !newerThanAnswered) {
      dropPending(subscriptionId);
    } else {
      setPendingOffer(subscriptionId, offer);
    }
    // Independent of the question above: an installed preset that is not active is updated too,
    // even while an offer for it is pending.
    co_return isNewerStamp(offer.seen(), storedStampOf(record, *installed));
  }
  if (newerThanAnswered) {
    setPendingOffer(subscriptionId, offer);
  } else {
    dropPending(subscriptionId);
  }
  // Nothing is installed, so there is nothing to update; a new profile waits for the user's answer
  // before it is stored.
  co_return false;
}

// Fetches the geo files the profile names, one after the other. A missing fetchGeo or a blank URL
// counts as done, and the second file is skipped if the first was not stored. Failures are logged
// here and come back as false.
bridge::Future<bool> SubscriptionRoutingHooks::downloadGeoFiles(RoutingProfileOffer offer) {
  if (!fetchGeo) co_return true;
  // The unsigned char matters: isspace is undefined for negative values, which bytes above 127 can
  // be as plain char. An empty text counts as blank.
  const auto blank = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  };
  std::exception_ptr failure;
  bool stored = true;
  try {
    if (!blank(offer.geositeUrl)) {
      auto fetching = fetchGeo(offer.geositeUrl, bridge::SourceRole::geosite);
      stored = co_await fetching;
    }
    if (stored && offer.geoipDatUrl && !blank(*offer.geoipDatUrl)) {
      auto fetching = fetchGeo(*offer.geoipDatUrl, bridge::SourceRole::geoipDat);
      stored = co_await fetching;
    }
    // Turns a plain false into an exception, so both kinds of failure share the log line below.
    if (!stored) throw std::runtime_error("the geo file was not stored");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  // The name comes from the provider, so it is reduced to one line before it goes into the log.
  log_("subscription routing: the geo files of \"" +
       common::sanitizeSingleLine(QString::fromStdString(offer.name)).toStdString() +
       "\" did not download: " + diagnostics::errorLogText(failure).toStdString());
  co_return false;
}

// Downloads first and queues the store afterwards, so the preset is not replaced before its geo
// files are there. A queued step must not await this, because the store it queues would come
// behind the step that is waiting.
bridge::Future<void> SubscriptionRoutingHooks::updateInstalledProfile(std::string subscriptionId,
                                                                      RoutingProfileOffer offer) {
  const auto alive = alive_;
  // Counts updates in progress. If the object is destroyed during a wait, the early returns skip
  // the decrement, since the counter is gone too.
  ++runningUpdates_;
  auto downloading = downloadGeoFiles(offer);
  const bool downloaded = co_await downloading;
  if (!*alive) co_return;
  if (downloaded) {
    auto applying = enqueueLogged([this, subscriptionId, offer] { return applyUpdate(subscriptionId, offer); },
                                  "an update was not stored");
    co_await applying;
    if (!*alive) co_return;
  } else {
    log_("subscription routing: \"" + common::sanitizeSingleLine(QString::fromStdString(offer.name)).toStdString() +
         "\" stays at its stored version until its geo files download");
  }
  --runningUpdates_;
}

// Checks everything again, because the download took time: the subscription may be gone, its
// preset deleted, or the same version stored by another step.
bridge::Future<void> SubscriptionRoutingHooks::applyUpdate(std::string subscriptionId, RoutingProfileOffer offer) {
  const std::optional<Subscription> subscription = findSubscription(subscriptionId);
  if (!subscription) co_return;
  const std::optional<shell::PresetListEntry> installed = storedPresetOf(subscriptionId);
  if (!installed || !isNewerStamp(offer.seen(), storedStampOf(subscription, *installed))) co_return;
  auto installing = installProfilePreset(*subscription, offer);
  const std::string presetId = co_await installing;
  // An update of the active preset needs no question, so its version is recorded as answered. For
  // an inactive one the answer is left alone, and a pending offer keeps its meaning.
  if (appState_.activePresetId != presetId || !subscriptions_.setRoutingAnswer) co_return;
  const std::optional<Subscription> record = findSubscription(subscriptionId);
  if (!record || !isNewerStamp(offer.seen(), record->routingAnswered)) co_return;
  auto updating = subscriptions_.setRoutingAnswer(subscriptionId, offer.seen(), record->routingPreviousPreset, false,
                                                  record->routingProfileSeen);
  co_await updating;
}

bridge::Future<void> SubscriptionRoutingHooks::onSubscriptionDeleted(Subscription record) {
  return enqueueLogged([this, record] { return deletedStep(record); }, "the deleted subscription's preset stays");
}

// Works from the record it was given, as the subscription may no longer be in the list. The preset
// goes with it, and if it was active the user is first moved to the former one.
bridge::Future<void> SubscriptionRoutingHooks::deletedStep(Subscription record) {
  dropPending(record.id);
  const std::optional<shell::PresetListEntry> stored = storedPresetOf(record.id);
  // Forgotten even if no preset is found, so no entry for the deleted subscription stays behind.
  stored_.erase(record.id);
  if (!stored) co_return;
  if (appState_.activePresetId == stored->id) {
    std::exception_ptr failure;
    try {
      auto falling = fallBackFromDeletedPreset(record.routingPreviousPreset, stored->id);
      co_await falling;
    } catch (...) {
      failure = std::current_exception();
    }
    // Without a way back the preset is deleted all the same.
    if (failure)
      log_("subscription routing: no preset to go back to: " + diagnostics::errorLogText(failure).toStdString());
  }
  // Its own delete hook passes this preset by.
  deleting_.insert(stored->id);
  std::exception_ptr failure;
  try {
    auto deleting = presets_.deletePreset(stored->id);
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken back before the error is thrown on; otherwise a later deletion of this preset by the
  // user would be passed over by presetDeletedHook.
  deleting_.erase(stored->id);
  if (failure) std::rethrow_exception(failure);
}

// Goes to the candidate if it still exists and is not the preset being left. Otherwise the active
// preset is cleared, but only if it is still the one being left, so another choice made meanwhile
// is kept.
bridge::Future<void> SubscriptionRoutingHooks::fallBackFromDeletedPreset(std::optional<std::string> candidate,
                                                                         std::string deletedId) {
  if (candidate && *candidate != deletedId && presets_.has(*candidate)) {
    auto activating = appState_.setActivePreset(candidate);
    co_await activating;
    co_return;
  }
  if (appState_.activePresetId == deletedId) {
    auto clearing = appState_.setActivePreset(std::nullopt);
    co_await clearing;
  }
}

// Finds out which subscription a deleted preset belonged to and queues the follow-up. The version
// is worked out here, because by the time the step runs the preset may have left the list.
void SubscriptionRoutingHooks::presetDeletedHook(const std::string& presetId) {
  if (deleting_.contains(presetId)) return;
  std::optional<std::string> subscriptionId;
  std::optional<SeenRoutingProfile> fallback;
  for (const shell::PresetListEntry& p : presets_.presets()) {
    if (p.id != presetId || !p.subscriptionId) continue;
    subscriptionId = p.subscriptionId;
    if (const auto subscription = findSubscription(*p.subscriptionId)) fallback = storedStampOf(subscription, p);
  }
  // If the list no longer has the preset, what this object remembers of its own installs is
  // searched instead.
  if (!subscriptionId) {
    for (const auto& [id, remembered] : stored_) {
      if (remembered.first != presetId) continue;
      subscriptionId = id;
      fallback = remembered.second;
    }
  }
  // A preset without a subscription needs no follow-up.
  if (!subscriptionId) return;
  (void)onPresetDeleted(presetId, *subscriptionId, fallback);
}

bridge::Future<void> SubscriptionRoutingHooks::onPresetDeleted(std::string presetId, std::string subscriptionId,
                                                               std::optional<SeenRoutingProfile> fallbackVersion) {
  return enqueueLogged([this, presetId, subscriptionId,
                        fallbackVersion] { return presetDeletedStep(presetId, subscriptionId, fallbackVersion); },
                       "a deleted preset was not handled");
}

// Treats the deletion as an answer: the version is recorded as answered, the offer is dropped, and
// an active preset gives way to the former one.
bridge::Future<void> SubscriptionRoutingHooks::presetDeletedStep(std::string presetId, std::string subscriptionId,
                                                                 std::optional<SeenRoutingProfile> fallbackVersion) {
  std::optional<RoutingProfileOffer> offer;
  // Copied before the drop below, since its stamp is still needed for the answer.
  if (const RoutingProfileOffer* held = pendingOfferOf(subscriptionId)) offer = *held;
  dropPending(subscriptionId);
  // Erased only if the entry is about this preset; a newer install under another id stays
  // remembered.
  if (const auto it = stored_.find(subscriptionId); it != stored_.end() && it->second.first == presetId)
    stored_.erase(it);
  const std::optional<Subscription> subscription = findSubscription(subscriptionId);
  if (!subscription) co_return;
  // The same profile is not offered again.
  const std::optional<SeenRoutingProfile> version = offer ? std::optional(offer->seen()) : fallbackVersion;
  // An offer that was pending gives the version here, else the deleted preset's own stamp. With
  // 300 already answered, a deleted preset dated 200 changes nothing.
  if (version && isNewerStamp(*version, subscription->routingAnswered) && subscriptions_.setRoutingAnswer) {
    auto updating = subscriptions_.setRoutingAnswer(subscriptionId, version, subscription->routingPreviousPreset, false,
                                                    subscription->routingProfileSeen);
    co_await updating;
  }
  // Tested after the wait above, so a preset chosen in the meantime is not replaced.
  if (appState_.activePresetId == presetId) {
    auto falling = fallBackFromDeletedPreset(subscription->routingPreviousPreset, presetId);
    co_await falling;
  }
}

}  // namespace vexo::app::routing
