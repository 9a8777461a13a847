#include "app/root/startup_steps_subscription_routing.hpp"

#include <memory>
#include <variant>

#include "app/import/subscriptions_model.hpp"
#include <QGuiApplication>

#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/routing_offer_dialog.hpp"
#include "app/routing/russian_preset_offer.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/routing/subscription_routing_offer.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/root/app_root.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_routing.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/subscription_group.hpp"

namespace vexo::app::shell::startup_subscription_routing {

namespace {

void subscriptionRoutingLogLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

bridge::Future<tunnels::screens::SubscriptionRoutingResult> toggleThroughHooks(
    std::weak_ptr<routing::SubscriptionRoutingHooks> hooks, imports::Subscription s) {
  using tunnels::screens::SubscriptionRoutingOutcome;
  const auto held = hooks.lock();
  if (!held) co_return tunnels::screens::SubscriptionRoutingResult{SubscriptionRoutingOutcome::noProfile, nullptr};
  auto toggling = held->toggleSubscriptionRouting(std::move(s));
  const routing::RoutingToggleResult result = co_await toggling;
  SubscriptionRoutingOutcome outcome = SubscriptionRoutingOutcome::failed;
  switch (result.outcome) {
    case routing::RoutingApplyResult::applied:
      outcome = SubscriptionRoutingOutcome::applied;
      break;
    case routing::RoutingApplyResult::appliedNextConnect:
      outcome = SubscriptionRoutingOutcome::appliedNextConnect;
      break;
    case routing::RoutingApplyResult::noProfile:
      outcome = SubscriptionRoutingOutcome::noProfile;
      break;
    case routing::RoutingApplyResult::failed:
      outcome = SubscriptionRoutingOutcome::failed;
      break;
  }
  co_return tunnels::screens::SubscriptionRoutingResult{outcome, result.failure};
}

}  // namespace

void makeSubscriptionRoutingHooks(StartupContext& c) {
  if (!c.api || !c.app_state || !c.presets || !c.subscriptions) return;
  std::weak_ptr<tunnels::ActiveZaviraController> controller = c.controller;
  auto tunnelUp = [controller] {
    const auto held = controller.lock();
    if (!held) return false;
    const auto& phase = held->phase();
    return std::holds_alternative<tunnels::PhaseConnecting>(phase) ||
           std::holds_alternative<tunnels::PhaseConnected>(phase);
  };
  c.subscription_routing_hooks = std::make_shared<routing::SubscriptionRoutingHooks>(
      *c.app_state, *c.presets,
      routing::SubscriptionRoutingHooks::Subscriptions::fromModel(*c.subscriptions, subscriptionRoutingLogLine), *c.api,
      tunnelUp, subscriptionRoutingLogLine);

  std::weak_ptr<routing::SubscriptionRoutingHooks> hooks = c.subscription_routing_hooks;
  std::weak_ptr<routing::GeoFetchScheduler> geo = c.geo_fetch;
  c.subscription_routing_hooks->fetchGeo = [geo](const std::string& url,
                                                 bridge::SourceRole role) -> bridge::Future<bool> {
    if (const auto held = geo.lock()) return held->fetchNow(url, role);
    bridge::Promise<bool> none;
    none.set_value(false);
    return none.future();
  };
  imports::SubscriptionsModelHost& host = c.subscriptions->host();
  host.routingHook = [hooks](const imports::Subscription& record, const imports::SubscriptionFetchResult& fetched,
                             std::optional<bool> answer) -> bridge::Future<void> {
    const auto held = hooks.lock();
    if (!held) return settledFuture();
    return held->onFetched(record, fetched, answer);
  };
  host.deletionHook = [hooks](const imports::Subscription& record) -> bridge::Future<void> {
    const auto held = hooks.lock();
    if (!held) return settledFuture();
    return held->onSubscriptionDeleted(record);
  };
  // The subscriptions' part of a deleted preset runs before the others.
  PresetsListModel::Hook others = c.presets->onPresetDeleted;
  c.presets->onPresetDeleted = [hooks, others](const std::string& presetId) {
    if (const auto held = hooks.lock()) held->presetDeletedHook(presetId);
    if (others) others(presetId);
  };
  c.providers.provide(c.subscription_routing_hooks);

  // The tunnels page's routing switch of each subscription.
  std::weak_ptr<AppStateModel> appState = c.app_state;
  auto source = std::make_shared<tunnels::screens::SubscriptionRoutingSource>();
  source->state = [hooks, appState](const imports::Subscription& s) -> std::optional<bool> {
    const auto held = hooks.lock();
    if (!held) return std::nullopt;
    const std::optional<PresetListEntry> stored = held->storedPresetOf(s.id);
    if (!s.routingProfileSeen && !stored) return std::nullopt;
    const auto state = appState.lock();
    return stored && state && state->activePresetId == stored->id;
  };
  source->toggle = [hooks](imports::Subscription s) -> bridge::Future<tunnels::screens::SubscriptionRoutingResult> {
    return toggleThroughHooks(hooks, std::move(s));
  };
  c.providers.provide(std::move(source));
}

void startOfferPresenter(StartupContext& c) {
  if (!c.subscription_routing_hooks || !c.app_root || !c.texts) return;
  Router& router = c.app_root->router();
  std::weak_ptr<AppStateModel> appState = c.app_state;
  // The app's lifecycle once there is one (step 57); Qt's state before.
  std::function<bool()> inForeground;
  if (c.lifecycle) {
    QPointer<AppLifecycle> lifecycle = c.lifecycle.get();
    inForeground = [lifecycle] { return appInForeground(lifecycle.data()); };
  }
  auto host = routing::routerOfferHost(
      router, &appScaffoldMessengerKey(),
      [appState]() -> std::optional<std::string> {
        const auto held = appState.lock();
        return held ? held->activePresetId : std::nullopt;
      },
      std::move(inForeground));
  host.afterFrame = [](std::function<void()> step) { afterNextFrame(std::move(step)); };
  // No routing offer to ask: the starter preset's deferred check gets its turn.
  std::weak_ptr<routing::RussianPresetOfferModel> presetOffer = c.preset_offer;
  host.noOfferPending = [presetOffer] {
    if (const auto held = presetOffer.lock()) held->retryPending();
  };
  // Owned by the root app; the texts live as long as the context.
  auto* presenter = new routing::SubscriptionRoutingOfferPresenter(*c.texts, std::move(host), c.app_root);
  QPointer<routing::SubscriptionRoutingOfferPresenter> guarded = presenter;
  // The router goes with the root app, before its children: the guard
  // keeps a late navigation away from a presenter already gone.
  router.addListener([guarded] {
    if (guarded) guarded->scheduleShow();
  });
  if (c.lifecycle) {
    QObject::connect(c.lifecycle.get(), &AppLifecycle::resumed, presenter,
                     &routing::SubscriptionRoutingOfferPresenter::scheduleShow);
  } else {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, presenter,
                     &routing::SubscriptionRoutingOfferPresenter::scheduleShow);
  }
  presenter->setHooks(c.subscription_routing_hooks.get());
}

bridge::Future<void> routingHooksAndOffersStep(StartupContext& c) {
  auto routingHooks = startup_routing::routingHooksStep(c);
  co_await routingHooks;
  makeSubscriptionRoutingHooks(c);
}

}  // namespace vexo::app::shell::startup_subscription_routing
