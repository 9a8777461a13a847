#include "app/root/startup_steps_markers.hpp"

#include <variant>

#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/startup/hand_over.hpp"
#include "app/import/import_recognition.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/root/auto_connect.hpp"
#include "app/root/startup_callbacks.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_selection.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell::startup_markers {

using bridge::Future;

namespace {

RecordTime markersNow() { return common::systemClock()->now(); }

// The entry to connect for an id, by the automatic group's rule; none when
// the list or the core is not there.
Future<std::optional<tunnels::ZaviraEntry>> markersResolve(StartupContext& c, const std::string& id) {
  auto list = c.providers.share<tunnels::ZaviraListModel>();
  if (!list || !c.api) co_return std::nullopt;
  auto groups = c.providers.share<tunnels::AutoGroupModel>();
  tunnels::CurrentMemberLookup lookup;
  if (groups) lookup = [groups](const std::string& zaviraId) { return groups->runningMemberOf(zaviraId); };
  const bool autoSelectOn = c.app_state && c.app_state->autoSelectOn();
  auto resolving = tunnels::resolveConnectTarget(*c.api, list->entries(), id, autoSelectOn, lookup, uiLogSink());
  std::optional<tunnels::ZaviraEntry> entry = co_await resolving;
  co_return entry;
}

}  // namespace

std::string runningBuildId() {
  const std::string label = imports::appVersionInfo().buildLabel.value_or(QString()).toStdString();
  return label.empty() ? currentAppBuild() : label;
}

Future<void> findUpdateFolderStep(StartupContext& c) {
  c.update_folder = findUpdateFolder(c.app_support, uiLogSink());
  co_return;
}

Future<void> updateResumeStep(StartupContext& c) {
  if (!c.update_folder) {
    c.update_resume = {};
    co_return;
  }
  const std::filesystem::path folder = *c.update_folder;
  c.update_resume = readUpdateResumeAtStart(markersNow(), UpdateResumeFile([folder] { return folder; }),
                                            runningBuildId(), uiLogSink());
  co_return;
}

Future<void> gpuRelaunchMarkerStep(StartupContext& c) {
  c.gpu_relaunch_marker.reset();
  if (!c.app_support) co_return;
  c.gpu_relaunch_marker = readGpuRelaunchMarker(gpuRelaunchMarkerFile(*c.app_support), markersNow(), uiLogSink());
  co_return;
}

Future<void> autoConnectStep(StartupContext& c) {
  AutoConnectInputs inputs;
  inputs.marker = c.gpu_relaunch_marker;
  inputs.resume = c.update_resume;
  if (c.app_state) {
    inputs.autoConnectOnLaunch = c.app_state->connectOnLaunch;
    inputs.lastActiveZaviraId = c.app_state->lastActiveZaviraId;
  }
  auto controller = c.providers.share<tunnels::ActiveZaviraController>();
  if (!controller) {
    // The tunnel models come with their own steps: until they exist the id
    // is kept and nothing is connected or logged.
    c.startup_zavira_id = startupZaviraId(inputs);
    co_return;
  }
  AutoConnectServices services;
  services.log = uiLogSink();
  StartupContext* context = &c;
  services.resolve = [context](const std::string& id) { return markersResolve(*context, id); };
  services.controllerIdle = [controller] { return controller->idle(); };
  AppStateModel* appState = c.app_state.get();
  services.connect = [controller, appState](tunnels::ZaviraEntry entry) {
    return controller->connect(std::move(entry), appState, true);
  };
  // The probe step 37 started; without it, a probe of its own.
  std::optional<Future<std::vector<std::string>>> probe = c.other_vpn_at_start;
  const bool tunEnabled = c.app_state ? c.app_state->tunEnabled : true;
  services.otherVpnAtStart = [probe, tunEnabled]() -> Future<std::vector<std::string>> {
    return probe ? *probe : otherVpnAtStart(tunEnabled);
  };
  std::weak_ptr<OtherVpnAtStartNotice> notice = c.other_vpn_hold;
  services.leftForOtherVpn = [notice](std::vector<std::string> names, const std::string& zaviraId) {
    if (auto held = notice.lock()) held->hold(std::move(names), {}, zaviraId);
  };
  auto picking = autoConnectAtStart(std::move(inputs), std::move(services));
  AutoConnectOutcome outcome = co_await picking;
  c.startup_zavira_id = outcome.zaviraId;
  c.startup_entry = outcome.entry;
  c.auto_connect_run = outcome.run;
}

diagnostics::BringBackServices bringBackServices(StartupContext& c) {
  StartupContext* context = &c;
  diagnostics::BringBackServices services;
  services.log = uiLogSink();
  services.resolve = [context](const std::string& id) { return markersResolve(*context, id); };
  AppStateModel* appState = c.app_state.get();
  services.connect = [context, appState](tunnels::ZaviraEntry entry) -> Future<void> {
    auto controller = context->providers.share<tunnels::ActiveZaviraController>();
    if (!controller) return settledFuture();
    return controller->connect(std::move(entry), appState, true);
  };
  if (auto corporate = c.providers.share<corporate::CorporateController>()) {
    services.switchOnCorporate = [corporate](std::vector<std::string> ids) {
      return corporate->switchOnMany(std::move(ids));
    };
  }
  return services;
}

GpuRelaunchHooks gpuRelaunchHooks(StartupContext& c) {
  StartupContext* context = &c;
  GpuRelaunchHooks hooks;
  hooks.activeZaviraId = [context] { return zaviraToResume(*context); };
  hooks.corporateOnIds = [context] { return corporateIdsToResume(*context); };
  hooks.disconnectZavira = [context] { return disconnectKeepingLast(*context); };
  hooks.switchAllCorporateOff = [context]() -> Future<void> {
    auto corporate = context->providers.share<corporate::CorporateController>();
    if (!corporate) return settledFuture();
    return corporate->switchAllOff();
  };
  hooks.restore = [context](const GpuRelaunchMarker& marker) -> Future<void> {
    if (!context->providers.share<tunnels::ActiveZaviraController>()) return settledFuture();
    return diagnostics::restoreAfterFailedRelaunch(marker, bringBackServices(*context));
  };
  hooks.markerFile = [context]() -> std::filesystem::path {
    if (!context->app_support) throw std::runtime_error("no state folder");
    return gpuRelaunchMarkerFile(*context->app_support);
  };
  return hooks;
}

Future<void> gpuRelaunchCoordinatorStep(StartupContext& c) {
  if (c.gpu_relaunch) co_return;
  c.gpu_relaunch = std::make_shared<GpuRelaunchCoordinator>(gpuRelaunchHooks(c), common::systemClock(),
                                                            tunnels::TimerFactory{}, uiLogSink());
  if (c.messenger) c.gpu_relaunch->install(*c.messenger);
  co_return;
}

}  // namespace vexo::app::shell::startup_markers
