#include "app/root/startup_steps_routing.hpp"

#include "app/routing/subscription_routing_hooks.hpp"

#include <QGuiApplication>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/preset_hooks.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/active_preset_check.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/geo_fetch_holds.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_callbacks.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_geo.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/routing_hooks.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::shell::startup_routing {

namespace {

void routingLogLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

}  // namespace

bridge::Future<void> routingIssuesStep(StartupContext& c) {
  c.routing_issues = std::make_shared<routing::RoutingIssuesModel>(routingLogLine);
  c.providers.provide(c.routing_issues);
  co_return;
}

bridge::Future<void> geoStartupWorkStep(StartupContext& c) {
  // Start-up work that a connect should wait for is chained onto this.
  c.geo_startup_work = settledFuture();
  co_return;
}

bridge::Future<void> geoFetchSchedulerStep(StartupContext& c) {
  if (!c.api || !c.routing_issues) co_return;
  auto services = routing::GeoFetchScheduler::coreServices(*c.api);
  StartupContext* context = &c;
  services.tunnelPort = [context] { return localProxyPort(*context); };
  const std::filesystem::path holds = c.app_support ? geoFetchHoldsFile(*c.app_support) : std::filesystem::path();
  if (!c.geo_clock) c.geo_clock = common::systemClock();
  c.geo_fetch = std::make_shared<routing::GeoFetchScheduler>(*c.routing_issues, std::move(services), c.geo_clock, holds,
                                                             routingLogLine);
  // The preset page downloads a list rule's list through it, and the
  // routing screen's Retry asks it again.
  c.providers.provide(c.geo_fetch);
  // The read gives up after 2 s by itself.
  auto loaded = c.geo_fetch->holdsLoaded();
  co_await loaded;
  c.geo_fetch->registerStartupWork(c.geo_startup_work.value_or(settledFuture()));
}

bridge::Future<void> geoFetchTriggerStep(StartupContext& c) {
  if (!c.geo_fetch) co_return;
  std::weak_ptr<AppStateModel> appState = c.app_state;
  routing::GeoFetchTrigger::Inputs inputs;
  inputs.activePresetId = [appState]() -> std::optional<std::string> {
    const auto held = appState.lock();
    return held ? held->activePresetId : std::nullopt;
  };
  inputs.routingEnabled = [appState] {
    const auto held = appState.lock();
    return held && held->routingEnabled;
  };
  c.geo_trigger = std::make_shared<routing::GeoFetchTrigger>(*c.geo_fetch, std::move(inputs), c.geo_clock,
                                                             routingLogLine);
  routing::GeoFetchTrigger* triggers = c.geo_trigger.get();
  if (c.app_state)
    QObject::connect(c.app_state.get(), &AppStateModel::changed, c.app_state.get(),
                     [triggers] { triggers->onAppStateChanged(); });
  // Its resumes come from the lifecycle listener (step 59).
  c.geo_trigger->start();
  co_return;
}

bridge::Future<void> routingHooksStep(StartupContext& c) {
  if (!c.api || !c.routing_issues) co_return;
  routing::GeoFetchScheduler* geo = c.geo_fetch.get();
  if (c.controller) {
    auto services = tunnels::ConnectRoutingHooks::coreServices(*c.api);
    c.routing_issues->bindTo(services);
    if (geo) {
      services.awaitPendingFetches = [geo] { return geo->waitForMissingSources(); };
      services.onZaviraUp = [geo] { geo->newZaviraSession(); };
      services.runFetch = [geo](const std::string& presetId, const std::string& reason,
                                const std::vector<bridge::MissingSource>& sources) {
        return geo->run(presetId, reason, sources);
      };
    }
    // A connect that went without the default GeoIP rewrites its slot from
    // the loaded country database.
    services.rewriteGeoIpSlot = geoIpSlotRewrite(c);
    c.connect_routing_hooks = std::make_shared<tunnels::ConnectRoutingHooks>(std::move(services),
                                                                             c.controller->timers(), routingLogLine);
    c.controller->routingHooks = c.connect_routing_hooks->hooks();
  }

  // The screens' one list of presets, with the stored and deleted hooks.
  c.presets = std::make_shared<PresetsListModel>(*c.api);
  auto services = routing::PresetHooks::coreServices(*c.api);
  if (geo) {
    services.runGeoFetch = [geo](const std::string& presetId, const std::string& reason) {
      return geo->run(presetId, reason);
    };
    services.forgetHolds = [geo](const std::string& url) { geo->forgetHolds(url); };
  }
  std::weak_ptr<AppStateModel> appState = c.app_state;
  services.activePresetId = [appState]() -> std::optional<std::string> {
    const auto held = appState.lock();
    return held ? held->activePresetId : std::nullopt;
  };
  const ListPresets list = c.list_presets ? c.list_presets : listPresetsForCheck(*c.api);
  const ClearActivePreset clear = c.clear_active_preset;
  services.pickNewActivePreset = [appState, list, clear]() -> bridge::Future<void> {
    const auto held = appState.lock();
    if (!held) return settledFuture();
    return ensureActivePreset(*held, list, clear, routingLogLine);
  };
  // The subscription routing hooks come with step 34, after this one.
  StartupContext* context = &c;
  services.subscriptionHooksIdle = [context]() -> bridge::Future<void> {
    return context->subscription_routing_hooks ? context->subscription_routing_hooks->idle() : settledFuture();
  };
  c.preset_hooks = std::make_shared<routing::PresetHooks>(*c.routing_issues, std::move(services), routingLogLine);
  c.preset_hooks->install(*c.presets);
  c.providers.provide(c.presets);
  // Not awaited: the screens show the list when it is there; a failure
  // keeps the empty list and is the model's to log.
  auto loading = c.presets->reload();
  loading.then([](const bridge::Future<void>&) {});
  co_return;
}

}  // namespace vexo::app::shell::startup_routing
