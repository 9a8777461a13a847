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
  // remembered preset go; when its routing preset is the active one, the
  // preset active before it comes back. The preset itself stays stored.
  bridge::Future<void> onSubscriptionDeleted(Subscription record);
  // PresetHooks::Services::subscriptionsPresetDeleted: forget what names the
  // deleted preset.
  void onPresetDeleted(const std::string& presetId);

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
  bridge::Future<void> tail_;
  bool changedFlag_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::routing
