#include "app/shell/root/startup_steps_subscription_routing.hpp"

#include <memory>
#include <variant>

#include "app/import/subscriptions_model.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/root/startup_sequence.hpp"
#include "app/shell/root/startup_steps_routing.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::shell::startup_subscription_routing {

namespace {

void subscriptionRoutingLogLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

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
      *c.app_state, *c.presets, routing::SubscriptionRoutingHooks::Subscriptions::fromModel(*c.subscriptions),
      *c.api, tunnelUp, subscriptionRoutingLogLine);

  std::weak_ptr<routing::SubscriptionRoutingHooks> hooks = c.subscription_routing_hooks;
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
    if (const auto held = hooks.lock()) held->onPresetDeleted(presetId);
    if (others) others(presetId);
  };
  c.providers.provide(c.subscription_routing_hooks);
}

bridge::Future<void> routingHooksAndOffersStep(StartupContext& c) {
  auto routingHooks = startup_routing::routingHooksStep(c);
  co_await routingHooks;
  makeSubscriptionRoutingHooks(c);
}

}  // namespace vexo::app::shell::startup_subscription_routing
