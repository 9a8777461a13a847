#pragma once
// The UI module's start-up: one table of steps run in order on the Qt loop
// by a coroutine. Each step is awaited before the next begins; a step whose
// subsystem comes later is listed as a no-op. A failure that no step
// handles ends start-up on the error view with a Quit button.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <QLocale>
#include <QPointer>
#include <QWidget>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/active_preset_check.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/region_flag.hpp"
#include "app/shell/restart_records.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/shell/ui_language.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/messenger.hpp"

namespace vexo::uikit {
class SecureStorage;
class UrlLauncher;
}  // namespace vexo::uikit

namespace vexo::app::settings {
class UpdateController;
class UpdateDownloader;
}  // namespace vexo::app::settings

namespace vexo::app::tunnels {
class ActiveZaviraController;
class ZaviraListModel;
class ZaviraStarter;
class ZaviraStore;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels {
class AutoEntries;
class AutoGroupModel;
}  // namespace vexo::app::tunnels
namespace vexo::app::tunnels {
class ConnectRoutingHooks;
class MemberDelayTester;
}  // namespace vexo::app::tunnels
namespace vexo::app::diagnostics {
class AutoGroupEventQueue;
class AutoGroupStatisticsFeed;
class ServerRecovery;
class ServerChangeReconnector;
class RecoveryStatusMap;
}  // namespace vexo::app::diagnostics
namespace vexo::app::routing {
class RoutingIssuesModel;
class PresetHooks;
class SubscriptionRoutingHooks;
class GeoFetchScheduler;
class GeoFetchTrigger;
class RegionDetector;
class RussianPresetOfferModel;
}  // namespace vexo::app::routing
namespace vexo::app::shell {
class PresetReplacedNotice;
}
namespace vexo::app::imports {
class SubscriptionsFile;
class SubscriptionsModel;
class SubscriptionRefreshScheduler;
}  // namespace vexo::app::imports
namespace vexo::app::corporate {
class CorporateController;
}

namespace vexo::app::tunnels {
class DiagnosticsQueue;
class ReportSender;
struct ReportSenderSettings;
class MemberTimeTracker;
class ReportUploadsOnConnect;
class SharingOffListener;
struct NetworkKindsSource;
class NetworkChangeReconnector;
class ConnectivityWatch;
}  // namespace vexo::app::tunnels
namespace vexo::app::diagnostics {
class ErrorRecorder;
class StatisticsRecorder;
struct StatisticsSlots;
class TelemetryModel;
class TelemetryPrefs;
}  // namespace vexo::app::diagnostics

namespace vexo::app::diagnostics {
class ErrorSampler;
class StatisticsUploader;
class ProblemReportUploads;
struct ProblemReportService;
class LogsModel;
}  // namespace vexo::app::diagnostics

namespace vexo::app::shell {

class AppLifecycle;
class AppRoot;
class AppearanceModel;
class LiveViewRegistry;
class AppStateModel;
class GpuRelaunchCoordinator;
class LinkSchemeModel;
class PresetsListModel;
class StatusItemBridge;
class TermsAcceptance;
class ThemeTransition;
class UiPrefs;
class CountryDatabaseDownloader;

// The core calls of start-up, so tests run the sequence without a library.
struct StartupServices {
  std::function<bridge::Future<void>()> startBridge;
  std::function<bridge::Future<void>(bool)> initState;
  std::function<bridge::Future<bool>()> checkAdmin;
  std::function<bridge::Future<void>()> initKillSwitchRecovery;
  // Terms and administrator gates
  std::function<bridge::Future<void>()> relaunchAsAdminNow;
};

// The calls on the process's bridge (CoreBridge::instance()).
StartupServices coreStartupServices();

// The UI's state folder: "vexo-zavira" in the user's data folder.
std::optional<std::filesystem::path> appSupportFolder();

// Everything start-up creates; it lives as long as the process.
struct StartupContext {
  QWidget* root_view = nullptr;
  StartupServices services;
  std::function<void()> quit;  // the error view's Quit; default: leave the Qt loop
  // The core's calls for the models; none runs the steps without them.
  const bridge::CoreApi* api = nullptr;
  // The folder of the UI's state files; none keeps the preferences' defaults.
  std::optional<std::filesystem::path> app_support;
  std::optional<UiLocale> locale;
  std::shared_ptr<const texts::AppLocalizations> texts;
  std::shared_ptr<UiPrefs> ui_prefs;
  std::shared_ptr<AppearanceModel> appearance;
  std::shared_ptr<diagnostics::LogsModel> logs;
  std::shared_ptr<AppStateModel> app_state;
  ProviderScope providers;
  std::optional<bool> elevated;  // what check_admin said
  QPointer<AppRoot> app_root;
  ThemeTransition* theme = nullptr;  // owned by the root app
  bool background_started = false;
  // Desktop channels and the link-scheme switch:
  uikit::BinaryMessenger* messenger = nullptr;  // the desktop program's channels; none in most tests
  std::shared_ptr<LinkSchemeModel> link_scheme;
  QPointer<StatusItemBridge> status_item;
  // Saved tunnels and the active tunnel's controller:
  std::shared_ptr<uikit::SecureStorage> secrets;  // the desktop program's store; none in most tests
  // What opens web and Telegram links for the screens; none: the desktop's browser.
  std::shared_ptr<uikit::UrlLauncher> links;
  std::shared_ptr<tunnels::ZaviraStore> store;
  std::shared_ptr<tunnels::ZaviraListModel> tunnel_list;
  std::shared_ptr<tunnels::ZaviraStarter> starter;
  std::shared_ptr<tunnels::ActiveZaviraController> controller;
  // Holds at start: region, active preset, automatic entries, other VPN, corporate.
  std::shared_ptr<tunnels::AutoEntries> auto_entries;  // step 19 makes it
  // Subscriptions (steps 18, 20, 29, 30):
  std::shared_ptr<imports::SubscriptionsFile> subscriptions_file;         // the model's
  std::shared_ptr<imports::SubscriptionsFile> subscriptions_groups_file;  // the automatic entries' reads
  std::shared_ptr<tunnels::AutoGroupModel> auto_group;
  std::shared_ptr<imports::SubscriptionsModel> subscriptions;
  std::shared_ptr<imports::SubscriptionRefreshScheduler> subscription_scheduler;
  std::shared_ptr<tunnels::MemberDelayTester> member_delay_tester;  // step 20, with the group model
  // The automatic server recovery (step 31): the per-server statuses with
  // their recover-now action, the recovery of plain servers and that of
  // automatic entries.
  std::shared_ptr<diagnostics::RecoveryStatusMap> recovery_states;
  std::shared_ptr<diagnostics::ServerChangeReconnector> server_change_reconnector;
  std::shared_ptr<diagnostics::ServerRecovery> server_recovery;
  // Routing (steps 12 and 34): the issues, the controller's routing hooks,
  // the screens' presets list with its stored and deleted hooks.
  std::shared_ptr<routing::RoutingIssuesModel> routing_issues;
  std::shared_ptr<tunnels::ConnectRoutingHooks> connect_routing_hooks;
  std::shared_ptr<PresetsListModel> presets;
  std::shared_ptr<routing::PresetHooks> preset_hooks;
  std::shared_ptr<routing::SubscriptionRoutingHooks> subscription_routing_hooks;  // step 34, after the presets
  // Geo data (steps 14, 32, 33): the start-up work the scheduler's connect
  // wait also waits for, the scheduler and its triggers.
  std::optional<bridge::Future<void>> geo_startup_work;
  std::shared_ptr<routing::GeoFetchScheduler> geo_fetch;
  std::shared_ptr<routing::GeoFetchTrigger> geo_trigger;
  std::shared_ptr<common::Clock> geo_clock;                   // none: the wall clock
  std::shared_ptr<corporate::CorporateController> corporate;  // step 36 makes it
  ListPresets list_presets;                                   // none: the core's list_presets
  ClearActivePreset clear_active_preset;                      // none: AppStateModel::setActivePreset
  NationGeoIdReader nation_geo_id;                            // none: the platform's
  LogSink holds_log;                                          // none: the UI log
  bool region_blocks_corporate = false;
  std::optional<bridge::Future<std::vector<std::string>>> other_vpn_at_start;
  std::shared_ptr<OtherVpnStartHold> other_vpn_hold;
  // The region detector and the starter preset's offer (step 35), the
  // replaced-preset notice (with the root app).
  std::shared_ptr<routing::RegionDetector> region_detector;
  std::shared_ptr<routing::RussianPresetOfferModel> preset_offer;
  std::shared_ptr<PresetReplacedNotice> replaced_notice;
  // Preset migrations: the list the migrations ran on.
  std::shared_ptr<PresetsListModel> migration_presets;
  // Restart notes (relaunch marker, update resume) and the automatic connection:
  std::optional<std::filesystem::path> update_folder;
  UpdateResumeResult update_resume;
  std::shared_ptr<settings::UpdateDownloader> update_downloader;  // step 54, with the update folder
  std::shared_ptr<settings::UpdateController> update_controller;  // step 56
  std::optional<GpuRelaunchMarker> gpu_relaunch_marker;           // only a fresh one
  std::optional<std::string> startup_zavira_id;
  std::optional<tunnels::ZaviraEntry> startup_entry;  // the saved entry the id resolved to
  std::optional<bridge::Future<void>> auto_connect_run;
  std::shared_ptr<GpuRelaunchCoordinator> gpu_relaunch;
  // Terms and administrator gates
  std::shared_ptr<TermsAcceptance> terms;
  // Fire-and-forget method call to the desktop program (channel, method);
  // none: nothing is sent.
  std::function<void(const std::string& channel, const std::string& method)> invoke_host_method;
  std::function<void(int)> exit_process;  // default: end the process at once with the code
  // Statistics consent, report queue, statistics hooks, country database.
  std::optional<std::filesystem::path> assets_folder;  // none: beside the module
  std::shared_ptr<CountryDatabaseDownloader> country_database;
  std::shared_ptr<diagnostics::TelemetryPrefs> telemetry_prefs;
  std::shared_ptr<diagnostics::TelemetryModel> telemetry_switch;
  std::shared_ptr<tunnels::DiagnosticsQueue> telemetry_queue;
  std::shared_ptr<const tunnels::ReportSenderSettings> report_settings;  // none: nothing is sent
  std::shared_ptr<tunnels::ReportSender> telemetry_sender;
  std::shared_ptr<const diagnostics::StatisticsRecorder> statistics_recorder;  // step 47's
  std::shared_ptr<const diagnostics::ErrorRecorder> error_recorder;            // step 49's
  // The report's pieces the recorders call, filled by its steps (48): the
  // day queue (step 47 puts "telemetry-queue.json" there), the error
  // sampler, the redaction targets.
  std::shared_ptr<diagnostics::StatisticsSlots> statistics_slots;
  std::shared_ptr<tunnels::MemberTimeTracker> member_time_tracker;     // step 47's
  std::shared_ptr<tunnels::ReportUploadsOnConnect> telemetry_uploads;  // flushes on each connect
  // Empties the statistics queues whenever the switch leaves sharing off.
  std::shared_ptr<tunnels::SharingOffListener> sharing_off_listener;
  // The day records' queueing and upload (step 46), the error samples
  // (step 48), the problem report page's service and the flush of queued
  // reports on network changes.
  std::shared_ptr<diagnostics::StatisticsUploader> statistics_uploader;
  std::shared_ptr<diagnostics::ErrorSampler> error_sampler;
  std::shared_ptr<diagnostics::ProblemReportService> problem_report_service;
  std::shared_ptr<diagnostics::ProblemReportUploads> problem_report_uploads;
  // The connectivity plugin's network kinds; none: no network changes seen.
  std::shared_ptr<tunnels::NetworkKindsSource> network_kinds;
  // Lifecycle and background services (steps 43, 44, 57, 59, 60): the app's
  // lifecycle (step 57 makes it unless a test set one; step 59 makes it
  // follow the window; subscribe to its `resumed`), the live-view registry,
  // the network-change reconnector and the connectivity watch.
  std::shared_ptr<AppLifecycle> lifecycle;
  std::shared_ptr<LiveViewRegistry> live_views;
  std::shared_ptr<tunnels::NetworkChangeReconnector> reconnector;
  std::shared_ptr<tunnels::ConnectivityWatch> connectivity_watch;
  std::shared_ptr<common::Clock> background_clock;  // the refresh and reconnector timers; none: the wall clock
  // Statistics wiring (steps 21, 49, 50): the automatic-group events held
  // until the statistics feed takes them (step 21 makes it; the
  // controller's event sink pushes into it).
  std::shared_ptr<diagnostics::AutoGroupEventQueue> auto_group_events;
  std::shared_ptr<const diagnostics::AutoGroupStatisticsFeed> auto_group_feed;  // step 51's
  std::set<std::string> current_feature_tags;  // step 50's; its listener keeps it current
  // The exit's step on the process's bridge (startBackgroundServices sets
  // it); last, so it goes first when the context does.
  std::shared_ptr<const std::function<bridge::Future<void>()>> quit_step;
};

enum class StepKind {
  awaited,  // runs to its end before the next step
  started,  // started and left to run
  later,    // a no-op here: its subsystem fills it
};

struct StartupStep {
  int number;
  const char* name;
  StepKind kind;
  bridge::Future<void> (*run)(StartupContext&);  // null for later steps
};

// The 60 steps in order.
std::span<const StartupStep> startupSteps();

// Runs every step; fails with what no step handles.
bridge::Future<void> runStartup(StartupContext& context);

// Runs start-up and shows the error view in the root view when it fails.
// Completes in either case.
bridge::Future<void> startShell(StartupContext& context);

// Replaces what the root view holds with the widget.
void setRootContent(QWidget* root_view, QWidget* content);


}  // namespace vexo::app::shell
