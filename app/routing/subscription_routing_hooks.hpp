#pragma once
// SubscriptionRoutingHooks: what the UI does with the routing profile a
// subscription carries. A refresh leaves a newer profile here as a pending
// offer; the offer presenter asks the user and answers through
// storeProfile (apply: store the profile as a preset, make it active,
// switch routing on) or declineProfile (not now: store it only). The
// subscription record remembers the answered version, so one version is
// asked once.
//
// Every action runs on one serial chain, so apply, not now and the refresh
// bookkeeping never interleave. Failures are logged and end the action
// (`failed` for apply); nothing reaches the caller as an exception.

#include <functional>
#include <map>
#include <optional>
#include <set>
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

// A profile is newer than a seen one when there is none; else, when both
// carry a stamp, when its stamp is greater; else when the fingerprints
// differ.
bool isNewerProfile(const SeenRoutingProfile& profile, const std::optional<SeenRoutingProfile>& seen);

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
                                       std::optional<std::string> previousPreset, bool clearPreviousPreset,
                                       bool seen)>
        setRoutingAnswer;
    static Subscriptions fromModel(imports::SubscriptionsModel& model);
  };

  // Every reference must outlive the hooks; `tunnelUp` tells whether a
  // tunnel is connecting or connected.
  SubscriptionRoutingHooks(shell::AppStateModel& appState, shell::PresetsListModel& presets,
                           Subscriptions subscriptions, const bridge::CoreApi& api, std::function<bool()> tunnelUp,
                           shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~SubscriptionRoutingHooks() override;

  // ---- offers ----
  // Records (a profile) or drops (none) the pending offer of a subscription.
  void setPending(const std::string& subscriptionId, std::optional<RoutingProfileOffer> profile);
  const std::map<std::string, RoutingProfileOffer>& pending() const { return pending_; }
  std::optional<Subscription> findSubscription(const std::string& id) const;

  // ---- the answers (on the chain) ----
  bridge::Future<RoutingApplyResult> storeProfile(std::string subscriptionId);
  bridge::Future<void> declineProfile(std::string subscriptionId);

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
  template <class T>
  bridge::Future<T> onChain(std::function<bridge::Future<T>()> action, T onFailure, std::string failureStep);
  bridge::Future<void> onChainVoid(std::function<bridge::Future<void>()> action, std::string failureStep);
  bridge::Future<void> loadPresetsWhenEmpty();
  void finishStep();

  bridge::Future<RoutingApplyResult> storeStep(std::string subscriptionId);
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
  std::optional<SeenRoutingProfile> storedVersion(const Subscription& subscription,
                                                  const shell::PresetListEntry& preset) const;
  void dropPending(const std::string& subscriptionId);

  shell::AppStateModel& appState_;
  shell::PresetsListModel& presets_;
  Subscriptions subscriptions_;
  const bridge::CoreApi& api_;
  std::function<bool()> tunnelUp_;
  shell::LogSink log_;

  std::map<std::string, RoutingProfileOffer> pending_;
  std::map<std::string, std::pair<std::string, SeenRoutingProfile>> stored_;
  std::set<std::string> deleting_;
  int runningUpdates_ = 0;
  bridge::Future<void> tail_;
  bool changedFlag_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::routing
