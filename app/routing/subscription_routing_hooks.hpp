#pragma once
// SubscriptionRoutingHooks: what the UI does with the routing profile a
// subscription carries. A refresh leaves a newer profile here as a pending
// offer; the offer presenter asks the user and answers through
// applyOffer (apply: store the profile as a preset, make it active,
// switch routing on) or declineOffer (not now: store it only). The
// subscription record remembers the answered version, so one version is
// asked once.
//
// Every action runs on one serial chain (enqueue), so apply, not now and
// the refresh bookkeeping never interleave; the listeners hear after each
// one. Failures of apply and not now are logged and end the action
// (`failed` for apply); they never reach the caller as an exception.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/import/subscription.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/presets_list_model.hpp"

namespace vexo::app::imports {
class SubscriptionsModel;
}

namespace vexo::app::routing {

using imports::RoutingProfileOffer;
using imports::SeenRoutingProfile;
using imports::Subscription;

enum class RoutingApplyResult { noProfile, failed, applied, appliedNextConnect };

// What the menu's routing switch did, with the failure behind `failed`
// when there was one.
struct RoutingToggleResult {
  RoutingApplyResult outcome = RoutingApplyResult::failed;
  std::exception_ptr failure;
};

// A version stamp is newer than a stored one when there is none; else,
// when both carry a version number, when its number is greater (equal is
// not newer); else when the texts differ.
bool isNewerStamp(const SeenRoutingProfile& candidate, const std::optional<SeenRoutingProfile>& stored);

// A pending offer is held by reference: handing the same object in again is
// no change, an equal copy is.
using PendingOffer = std::shared_ptr<const RoutingProfileOffer>;
struct PendingOfferEntry {
  std::string subscriptionId;
  PendingOffer offer;
};

// At most this many names are tried when the core keeps answering with a
// preset-name conflict.
inline constexpr int kRoutingPresetNameAttempts = 20;

class SubscriptionRoutingHooks : public QObject {
  Q_OBJECT

 public:
  // The subscriptions side, as function values so the hooks stand alone in
  // tests; `fromModel` fills them from the subscriptions model.
  struct Subscriptions {
    std::function<std::vector<Subscription>()> list;
    // SubscriptionsModel::setRoutingAnswer: the record's three routing
    // fields, then a reload.
    std::function<bridge::Future<void>(std::string id, std::optional<SeenRoutingProfile> answered,
                                       std::optional<std::string> previousPreset, bool clearPreviousPreset, bool seen)>
        setRoutingAnswer;
    // Fetches the subscription again for its routing profile: none when the
    // record is gone or the answer carries no profile (or refused us);
    // fails when its address is missing or the fetch failed.
    std::function<bridge::Future<std::optional<RoutingProfileOffer>>(std::string id)> refetchForRouting;
    static Subscriptions fromModel(imports::SubscriptionsModel& model, shell::LogSink log = shell::defaultLogSink());
  };

  // Every reference must outlive the hooks; `tunnelUp` tells whether a
  // tunnel is connecting or connected.
  SubscriptionRoutingHooks(shell::AppStateModel& appState, shell::PresetsListModel& presets,
                           Subscriptions subscriptions, const bridge::CoreApi& api, std::function<bool()> tunnelUp,
                           shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~SubscriptionRoutingHooks() override;

  // ---- offers ----
  // Records (an offer) or drops (none) the pending offer of a subscription;
  // the listeners hear of a change (a new id, another object, a drop).
  void setPendingOffer(const std::string& subscriptionId, PendingOffer offer);
  void setPendingOffer(const std::string& subscriptionId, std::optional<RoutingProfileOffer> offer);
  // In the order the subscriptions first got one.
  const std::vector<PendingOfferEntry>& pendingOffers() const { return pendingOfferMap_; }
  const RoutingProfileOffer* pendingOfferOf(const std::string& subscriptionId) const;
  // SubscriptionsModel.byId over the subscriptions given.
  std::optional<Subscription> findSubscription(const std::string& id) const;

  // ---- the serial chain ----
  // Runs the action after every one queued before it, with the presets
  // loaded first when the list is empty (a failed load is logged and the
  // action still runs). The listeners hear afterwards, also after a
  // failure, which reaches the caller.
  template <class T>
  bridge::Future<T> enqueue(std::function<bridge::Future<T>()> action);
  bridge::Future<void> enqueue(std::function<bridge::Future<void>()> action);

  // ---- the answers (on the chain) ----
  bridge::Future<RoutingApplyResult> applyOffer(std::string subscriptionId);
  bridge::Future<void> declineOffer(std::string subscriptionId);

  // The menu's routing switch of a subscription: with its routing preset
  // active, the preset active before it comes back and the version in
  // force counts as answered; with the preset stored but not active, it is
  // applied again; with none stored, the subscription is fetched again
  // and its profile applied. Never fails: a failure is the outcome.
  bridge::Future<RoutingToggleResult> toggleSubscriptionRouting(Subscription subscription);

  // ---- version stamps ----
  // What was stored for the preset: this run's record when it names the
  // preset, else the subscription's answered stamp when its number is the
  // preset's, else the preset's own number with an empty text.
  std::optional<SeenRoutingProfile> storedStampOf(const std::optional<Subscription>& subscription,
                                                  const shell::PresetListEntry& preset) const;
  bool offerIsNewer(const std::optional<Subscription>& subscription, const shell::PresetListEntry& preset,
                    const RoutingProfileOffer& offer) const;

  void notifyUnlessDisposed();
  // Nothing notifies after this; queued actions still end.
  void dispose();
  bool disposed() const { return disposed_; }

  // ---- what the shell installs ----
  // SubscriptionsModelHost::routingHook: a fetched answer (answer none) or
  // an add with the user's answer. Never fails.
  bridge::Future<void> onFetched(Subscription record, imports::SubscriptionFetchResult fetched,
                                 std::optional<bool> answer);
  // SubscriptionsModelHost::deletionHook: the subscription's offer and
  // remembered version go; when its routing preset is the active one, the
  // preset active before it comes back; then that preset is deleted (its
  // own delete hook passes it by). Queued; never fails.
  bridge::Future<void> onSubscriptionDeleted(Subscription record);
  // The presets' delete hook, run while the list still holds the deleted
  // preset: finds the subscription whose profile made it (its list entry,
  // else the remembered versions) and its installed version, and queues
  // onPresetDeleted; nothing for a preset these hooks delete themselves.
  void presetDeletedHook(const std::string& presetId);
  // A subscription's routing preset was deleted: its pending offer goes,
  // the version it was made from counts as answered, and when it was the
  // active preset the one active before it comes back. Queued; never fails.
  bridge::Future<void> onPresetDeleted(std::string presetId, std::string subscriptionId,
                                       std::optional<SeenRoutingProfile> fallbackVersion);
  // Makes the candidate active when it is another stored preset; otherwise
  // clears the active preset while it is still the deleted one.
  bridge::Future<void> fallBackFromDeletedPreset(std::optional<std::string> candidate, std::string deletedId);
  // Settles once the operations queued so far have ended.
  bridge::Future<void> idle() const { return tail_; }
  // The presets these hooks are deleting now.
  const std::set<std::string>& deleting() const { return deleting_; }

  // The geo file download of an updated profile (the scheduler's fetch);
  // none: nothing is downloaded first. Fails or answers false when the
  // file was not stored.
  std::function<bridge::Future<bool>(const std::string& url, bridge::SourceRole role)> fetchGeo;
  // Records the offer while the user decides, and tells whether it is
  // newer than the installed preset's version (which then follows it).
  bridge::Future<bool> noteOffer(std::string subscriptionId, RoutingProfileOffer offer);
  // Downloads the offer's geo files and then queues the update of the
  // installed preset; a failed download keeps the stored version.
  bridge::Future<void> updateInstalledProfile(std::string subscriptionId, RoutingProfileOffer offer);
  // The geo updates started by refreshes and not yet ended.
  int runningUpdates() const { return runningUpdates_; }

  // The stored preset made from a subscription's profile, if any.
  std::optional<shell::PresetListEntry> storedPresetOf(const std::string& subscriptionId) const;
  // The version remembered in this run for a subscription, if any.
  std::optional<std::pair<std::string, SeenRoutingProfile>> remembered(const std::string& subscriptionId) const;

 signals:
  void changed();

 private:
  // enqueue with the failure logged as "subscription routing: <step>: ..."
  // and answered as `onFailure`.
  template <class T>
  bridge::Future<T> enqueueLogged(std::function<bridge::Future<T>()> action, T onFailure, std::string failureStep);
  bridge::Future<void> enqueueLogged(std::function<bridge::Future<void>()> action, std::string failureStep);
  bridge::Future<void> loadPresetsWhenEmpty();

  bridge::Future<RoutingApplyResult> storeStep(std::string subscriptionId);
  // Stores `profile` (when it is newer than the stored preset) and makes
  // the subscription's preset active with routing on.
  bridge::Future<RoutingApplyResult> storeProfile(std::string subscriptionId,
                                                  std::optional<RoutingProfileOffer> profile);
  bridge::Future<std::optional<RoutingToggleResult>> toggleStep(std::string subscriptionId);
  bridge::Future<RoutingToggleResult> toggleRun(Subscription subscription);
  bridge::Future<void> declineStep(std::string subscriptionId);
  bridge::Future<void> fetchedStep(Subscription record, imports::SubscriptionFetchResult fetched,
                                   std::optional<bool> answer);
  bridge::Future<void> deletedStep(Subscription record);
  bridge::Future<void> presetDeletedStep(std::string presetId, std::string subscriptionId,
                                         std::optional<SeenRoutingProfile> fallbackVersion);
  bridge::Future<bool> downloadGeoFiles(RoutingProfileOffer offer);
  bridge::Future<void> applyUpdate(std::string subscriptionId, RoutingProfileOffer offer);
  // Stores the profile as a preset; answers its id.
  bridge::Future<std::string> installProfilePreset(Subscription subscription, RoutingProfileOffer profile);
  bridge::Future<void> makeActive(std::string subscriptionId, std::string presetId,
                                  std::optional<SeenRoutingProfile> version, bool fromOffer);
  void dropPending(const std::string& subscriptionId);

  shell::AppStateModel& appState_;
  shell::PresetsListModel& presets_;
  Subscriptions subscriptions_;
  const bridge::CoreApi& api_;
  std::function<bool()> tunnelUp_;
  shell::LogSink log_;

  std::vector<PendingOfferEntry> pendingOfferMap_;
  // Per subscription: the stored preset's id and the stamp it was made from.
  std::map<std::string, std::pair<std::string, SeenRoutingProfile>> stored_;
  std::set<std::string> deleting_;
  int runningUpdates_ = 0;
  bridge::Future<void> tail_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class T>
bridge::Future<T> SubscriptionRoutingHooks::enqueue(std::function<bridge::Future<T>()> action) {
  const auto alive = alive_;
  bridge::Future<void> previous = tail_;
  bridge::Promise<void> done;
  tail_ = done.future();
  try {
    co_await previous;
  } catch (...) {
    // The action before has answered its own caller.
  }
  if (!*alive) {
    done.set_value();
    throw std::runtime_error("the subscription routing hooks are gone");
  }
  auto loading = loadPresetsWhenEmpty();
  co_await loading;
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    auto running = action();
    result = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) notifyUnlessDisposed();
  done.set_value();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace vexo::app::routing
