#include "app/shell/root/startup_steps_routing.hpp"

#include <memory>

#include "app/routing/preset_hooks.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/active_preset_check.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/routing_hooks.hpp"

namespace vexo::app::shell::startup_routing {

namespace {

void routingLogLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

}  // namespace

bridge::Future<void> routingIssuesStep(StartupContext& c) {
  c.routing_issues = std::make_shared<routing::RoutingIssuesModel>(routingLogLine);
  c.providers.provide(c.routing_issues);
  co_return;
}

bridge::Future<void> routingHooksStep(StartupContext& c) {
  if (!c.api || !c.routing_issues) co_return;
  if (c.controller) {
    auto services = tunnels::ConnectRoutingHooks::coreServices(*c.api);
    c.routing_issues->bindTo(services);
    c.connect_routing_hooks = std::make_shared<tunnels::ConnectRoutingHooks>(
        std::move(services), c.controller->timers(), routingLogLine);
    c.controller->routingHooks = c.connect_routing_hooks->hooks();
  }

  // The screens' one list of presets, with the stored and deleted hooks.
  c.presets = std::make_shared<PresetsListModel>(*c.api);
  auto services = routing::PresetHooks::coreServices(*c.api);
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
