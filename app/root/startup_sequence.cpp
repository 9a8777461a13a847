/*
 * Runs start-up as one fixed table of steps that share a StartupContext, and fills the window with
 * the app root or with an error view. startShell calls runStartup, which logs and awaits the steps
 * in turn; a step reads what earlier ones put into the context and adds its own models. Several
 * steps return early when their input is missing, and some log their own failures and go on. An
 * exception that leaves a step ends the run, and startShell turns it into the error view.
 * Callbacks set up here keep a plain pointer to the context, so it has to outlive them.
 */
#include "app/root/startup_sequence.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QLayout>
#include <QVBoxLayout>

#include "app/bridge/core_bridge.hpp"
#include "app/settings/general_settings_page.hpp"
#include "app/shell/after_frame.hpp"
#include "app/root/app_root.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/diagnostics_dialog.hpp"
#include "app/shell/fonts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_parts.hpp"
#include "app/shell/theme_transition.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/shell/ui_prefs.hpp"
#include "platform/user_folders.hpp"
#include "app/root/startup_error_view.hpp"
#include "app/root/startup_steps_background.hpp"
#include "app/root/startup_steps_channels.hpp"
#include "app/root/startup_steps_routing.hpp"
#include "app/root/startup_steps_subscription_routing.hpp"
#include "app/root/startup_steps_subscriptions.hpp"
#include "app/root/startup_steps_recovery.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/root/startup_steps_holds.hpp"
#include "app/root/startup_steps_presets.hpp"
#include "app/root/startup_steps_markers.hpp"
#include "app/root/startup_steps_update.hpp"
#include "app/root/startup_steps_gates.hpp"
#include "app/root/startup_steps_telemetry.hpp"
#include "app/root/startup_steps_report.hpp"
#include "app/root/startup_steps_geo.hpp"
#include "app/root/startup_steps_offer.hpp"
#include "app/root/startup_steps_on_demand.hpp"
#include "app/shell/ui_log.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::shell {

namespace startup_detail {

using bridge::Future;

// The host program set up Qt before it called the module.
Future<void> bindingStep(StartupContext&) {
  if (QCoreApplication::instance() == nullptr) throw std::logic_error("the UI module runs without a Qt application");
  co_return;
}

Future<void> startBridgeStep(StartupContext& c) {
  auto pending = c.services.startBridge();
  co_await pending;
}

// A failure is not caught here, unlike in killSwitchRecoveryStep: it stops the run and ends in the
// error view.
Future<void> initStateStep(StartupContext& c) {
  auto pending = c.services.initState(false);
  co_await pending;
}

std::shared_ptr<const texts::AppLocalizations> startupCatalogue(const UiLocale& locale) {
  return texts::catalogueForLocale(locale.toQLocale());
}

// The families the text styles name resolve to the installed fonts before
// anything is drawn; the app's style carries the tooltip delay.
Future<void> fontsStep(StartupContext&) {
  makeAppFontsAvailable();
  // A process with just a QCoreApplication has no widget style to set. QApplication takes
  // ownership of the new style.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setStyle(makeAppStyle());
  co_return;
}

// Drops the result, so that one function can serve as the font request of both UiPrefs and
// preloadLanguageFont.
void requestFont(const QString& family) { (void)makeFontFamilyAvailable(family); }

Future<void> uiPrefsStep(StartupContext& c) {
  // Without a folder c.ui_prefs stays null, and the code that uses it later tests for that.
  if (!c.app_support) co_return;
  c.ui_prefs = std::make_shared<UiPrefs>(uiPrefsFile(*c.app_support), &requestFont);
  auto pending = c.ui_prefs->load();
  co_await pending;
}

Future<void> appearanceStep(StartupContext& c) {
  if (!c.app_support) co_return;
  const std::filesystem::path file = *c.app_support / "appearance.json";
  // The lambda owns a copy of the path and does not depend on the context.
  c.appearance = std::make_shared<AppearanceModel>([file] { return file; });
  auto pending = c.appearance->load();
  co_await pending;
}

Future<void> resolveLocaleStep(StartupContext& c) {
  // Needs the UiPrefs step to have run. Without preferences or a choice in them, the system's
  // languages decide.
  const std::optional<UiLocale> chosen = c.ui_prefs ? c.ui_prefs->locale() : std::nullopt;
  c.locale = resolveUiLocale(chosen, systemPreferredLocales());
  applyDateLocale(chosen);
  // From here on a failed start-up can be shown in the user's language; before this, startShell
  // has to fall back to English.
  c.texts = startupCatalogue(*c.locale);
  // Before the first page is built, so the terms gate mirrors too.
  applyUiLayoutDirection(*c.locale);
  preloadLanguageFont(c.locale, &requestFont);
  co_return;
}

// Builds the log model and starts it. The connection handle sits in a shared pointer because the
// lambda is created before connect returns the handle it needs. The lambda holds the model as a
// plain pointer, since a shared one stored in the model's own connection would keep the model
// alive for good.
Future<void> logsStep(StartupContext& c) {
  if (!c.api) co_return;
  c.logs = std::make_shared<diagnostics::LogsModel>(*c.api);
  // One line when the core's log first reaches the model, so a run's UI log
  // shows that the stream works.
  auto reported = std::make_shared<QMetaObject::Connection>();
  *reported = QObject::connect(c.logs.get(), &diagnostics::LogsModel::changed, c.logs.get(),
                               [logs = c.logs.get(), reported] {
                                 if (!logs->sourceLineArrived()) return;
                                 // Disconnected before the line is written, so a change set off by
                                 // that line cannot run this handler again.
                                 QObject::disconnect(*reported);
                                 uiLog(QStringLiteral("LogsModel: core lines arrive"));
                               });
  // Started after the connection is made, so that the first change is not missed.
  c.logs->start();
  // The UI's own lines (connects, probes, fetches as the screens saw them)
  // go beside the core's, so a problem report carries both.
  c.logs->followUiLog();
  co_return;
}

// Creates the model without loading it; the load runs in the next step, beside that of the tunnel
// list.
Future<void> appStateStep(StartupContext& c) {
  if (c.api) c.app_state = std::make_shared<AppStateModel>(*c.api);
  co_return;
}

Future<void> listAndStateLoadStep(StartupContext& c) {
  // Both loads run at once; each failure is logged and start-up goes on
  // with what was loaded.
  std::optional<Future<void>> list;
  // Optional because either model may be missing, in which case there is nothing to wait for.
  std::optional<Future<void>> state;
  if (c.tunnel_list) list.emplace(startup_tunnels::reloadList(c));
  if (c.app_state) state.emplace(c.app_state->load());
  for (auto* pending : {&list, &state}) {
    if (!*pending) continue;
    std::exception_ptr failure;
    try {
      // Each wait has its own try, so a failed list does not keep the state from being awaited and
      // its own failure from being logged.
      co_await **pending;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      uiLog(QStringLiteral("startup: loading the tunnel list or the app state failed: ") + uiErrorLogText(failure));
  }
}

// Logs a failure and returns normally, so start-up goes on without the recovery.
Future<void> killSwitchRecoveryStep(StartupContext& c) {
  std::exception_ptr failure;
  try {
    auto pending = c.services.initKillSwitchRecovery();
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) uiLog(QStringLiteral("kill switch startup_recovery failed: ") + uiErrorLogText(failure));
}

// Builds the theme from what the context holds at the moment of the call, with default settings
// and no font fallbacks where a model is missing. Whoever changes the language or the settings has
// to store them first and then call this.
AppTheme currentTheme(const StartupContext& c) {
  const QStringList fallbacks = c.locale ? languageFontFallback(*c.locale) : QStringList{};
  const AppearanceSettings settings = c.appearance ? c.appearance->settings() : AppearanceSettings{};
  return buildTheme(settings.mode, settings.accent, settings.density, fallbacks, systemPrefersDark());
}

// A new language changes the catalogue the pages read, the layout
// direction and the font fallbacks of the theme.
void followUiPrefs(StartupContext& c) {
  const std::optional<UiLocale> chosen = c.ui_prefs->locale();
  const UiLocale locale = resolveUiLocale(chosen, systemPreferredLocales());
  // Comes before the early return because it takes the choice, not the resolved language. If the
  // system gives English and the user then picks English, the locale stays equal while the choice
  // goes from none to a value.
  applyDateLocale(chosen);
  if (c.locale && *c.locale == locale) return;
  // Stored before the theme is rebuilt, because currentTheme reads the font fallbacks from
  // c.locale.
  c.locale = locale;
  c.texts = startupCatalogue(locale);
  applyUiLayoutDirection(locale);
  if (c.app_root) provideLocalizedTexts(c.app_root, c.texts);
  if (c.theme) c.theme->setTheme(currentTheme(c));
}

// Puts the models built so far into the providers, creates the root widget, gives it scope, texts
// and theme, and only then shows it. Models that earlier steps could not build are left out of the
// providers, so a lookup has to cope with null.
Future<void> rootAppStep(StartupContext& c) {
  if (c.ui_prefs) c.providers.provide(c.ui_prefs);
  if (c.logs) c.providers.provide(c.logs);
  if (c.app_state) c.providers.provide(c.app_state);
  if (c.appearance) c.providers.provide(c.appearance);
  if (c.api)
    c.providers.provide(std::make_shared<settings::GeoCacheActions>(settings::GeoCacheActions::fromCore(*c.api)));
  // The hidden diagnostics dialog finds the marker folder from the panic log.
  if (c.api)
    c.providers.provide(
        std::make_shared<PanicLogPathSource>(PanicLogPathSource{[api = c.api] { return api->panicLogPath(); }}));
  // The screens that open an operator's, provider's or Telegram link find
  // the launcher here; without one every such link failed.
  if (!c.links) c.links = std::make_shared<uikit::LinuxUrlLauncher>();
  c.providers.provide(c.links);
  auto* root = new AppRoot;
  c.app_root = root;
  // Scope and texts go on the root before it is shown, because pages look them up in their show
  // events, as the splash page does.
  attachScope(root, &c.providers);
  provideLocalizedTexts(root, c.texts);
  // The new theme's palette goes on the application as well, once per
  // change, not per frame of the blend.
  c.theme = new ThemeTransition(root, {}, &installApplicationPalette);
  c.theme->setTheme(currentTheme(c));
  // The handlers below use root as their context object, so Qt drops them together with the root.
  // The StartupContext is not guarded in this way and has to live longer.
  StartupContext* context = &c;
  if (c.appearance)
    QObject::connect(c.appearance.get(), &AppearanceModel::changed, root,
                     [context] { context->theme->setTheme(currentTheme(*context)); });
  if (c.ui_prefs) QObject::connect(c.ui_prefs.get(), &UiPrefs::changed, root, [context] { followUiPrefs(*context); });
  // The theme is already set, so the first frame is drawn in the right colours.
  setRootContent(c.root_view, root);
  startup_on_demand::provideOnDemandModels(c);
  startup_subscription_routing::startOfferPresenter(c);
  startup_offer::attachOfferHost(c);
  startup_offer::attachDraftLanguageHost(c);
  startDesktopChannels(c);
  if (QWidget* window = c.root_view ? c.root_view->window() : nullptr)
    window->setWindowTitle(QString::fromLatin1(kAppTitle));
  co_return;
}

// Returns at once; the background services start from the callback, after start-up has given
// control back to the event loop and a frame has been drawn.
Future<void> firstFrameStep(StartupContext& c) {
  StartupContext* context = &c;
  afterNextFrame([context] { startup_background::startBackgroundServices(*context); });
  co_return;
}

constexpr StepKind A = StepKind::awaited;
constexpr StepKind S = StepKind::started;
constexpr StepKind L = StepKind::later;

// The order is part of the logic. The language (5) needs the preferences (3), the joint load (23)
// needs the list model (16) and the app state (22), and the root app (58) hands out the models
// that stand in the context by then. A step moved ahead of its input often finds null and skips
// its work without an error, so check what a step reads before moving it.
constexpr StartupStep kSteps[] = {
    {1, "initialise the toolkit binding", A, &bindingStep},
    {2, "register the font licences", A, &fontsStep},
    {3, "UiPrefs load", A, &uiPrefsStep},
    {4, "AppearanceModel load", A, &appearanceStep},
    {5, "resolve the UI language", A, &resolveLocaleStep},
    {6, "terms acceptance", A, &termsGateStep},
    {7, "startBridge", A, &startBridgeStep},
    {8, "init_state", A, &initStateStep},
    {9, "LogsModel and its log sources", A, &logsStep},
    {10, "check_admin", A, &administratorGateStep},
    {11, "init_kill_switch_recovery", A, &killSwitchRecoveryStep},
    {12, "RoutingIssuesModel", A, &startup_routing::routingIssuesStep},
    {13, "cleanRetiredGeoSlots", S, &retiredGeoSlotsStep},
    {14, "geo start-up signal", A, &startup_routing::geoStartupWorkStep},
    {15, "country database check", S, &countryDatabaseStep},
    {16, "ZaviraStore and ZaviraListModel", A, &startup_tunnels::storeStep},
    {17, "ZaviraStarter and ActiveZaviraController", A, &startup_tunnels::controllerStep},
    {18, "SubscriptionsFile", A, &startup_subscriptions::subscriptionsFileStep},
    {19, "AutoEntries", A, &startup_subscriptions::autoEntriesStep},
    {20, "AutoGroupModel", A, &startup_subscriptions::autoGroupStep},
    {21, "AutoGroupEventQueue", A, &autoGroupEventQueueStep},
    {22, "AppStateModel", A, &appStateStep},
    {23, "tunnel list and app state load", A, &listAndStateLoadStep},
    {24, "LinkSchemeModel", A, &startup_channels::linkSchemeStep},
    {25, "preset migrations", A, &presetMigrationsStep},
    {26, "AutoGroupModel and AppStateModel hooks", A, &startup_subscriptions::autoGroupHooksStep},
    {27, "ensureActivePreset", A, &startup_holds::ensureActivePresetStep},
    {28, "syncAutoEntriesAtStart", A, &startup_holds::syncAutoEntriesStep},
    {29, "SubscriptionsModel", A, &startup_subscriptions::subscriptionsModelStep},
    {30, "SubscriptionRefreshScheduler", A, &startup_subscriptions::refreshSchedulerStep},
    {31, "server recovery", A, &startup_recovery::serverRecoveryStep},
    {32, "GeoFetchScheduler", A, &startup_routing::geoFetchSchedulerStep},
    {33, "GeoFetchTrigger", A, &startup_routing::geoFetchTriggerStep},
    {34, "routing hooks", A, &startup_subscription_routing::routingHooksAndOffersStep},
    {35, "region test", A, &startup_offer::regionAndOfferStep},
    {36, "CorporateController", A, &startup_holds::corporateControllerStep},
    {37, "otherVpnAtStart", S, &startup_holds::otherVpnStep},
    {38, "loadCorporateAtStart", A, &startup_holds::loadCorporateStep},
    {39, "findUpdateFolder", A, &startup_markers::findUpdateFolderStep},
    {40, "readUpdateResumeAtStart", A, &startup_markers::updateResumeStep},
    {41, "readGpuRelaunchMarker", A, &startup_markers::gpuRelaunchMarkerStep},
    {42, "automatic connection", A, &startup_markers::autoConnectStep},
    {43, "NetworkChangeReconnector", A, &startup_background::reconnectorStep},
    {44, "connectivity watch", A, &startup_background::connectivityWatchStep},
    {45, "diagnostics settings", A, &telemetrySwitchStep},
    {46, "telemetry queue", A, &telemetryQueueStep},
    {47, "StatisticsRecorder", A, &statisticsRecorderStep},
    {48, "error-sample reporter", A, &errorSampleReporterStep},
    {49, "connection-event reporter", A, &connectionEventReporterStep},
    {50, "feature tags", A, &featureTagsStep},
    {51, "AutoGroupStatisticsFeed", A, &autoGroupStatisticsFeedStep},
    {52, "statistics hooks", S, &rollDayStep},
    {53, "checkCrashMarkerAtStart", S, &crashMarkerStep},
    {54, "update downloads folder", A, &startup_update::updateDownloaderStep},
    {55, "GpuRelaunchCoordinator", A, &startup_markers::gpuRelaunchCoordinatorStep},
    {56, "UpdateController", A, &startup_update::updateControllerStep},
    {57, "LiveViewRegistry", A, &startup_background::liveViewRegistryStep},
    {58, "root app", A, &rootAppStep},
    {59, "lifecycle listener", A, &startup_background::lifecycleListenerStep},
    {60, "after the first frame: startBackgroundServices", S, &firstFrameStep},
};
// Catches a row added or lost, but not a wrong or repeated number; those show up only in the log
// lines.
static_assert(std::size(kSteps) == 60);

}  // namespace startup_detail

// Connects the steps to the real core. Each lambda asks for the bridge when it is called, so the
// set can be built before the bridge has been started.
StartupServices coreStartupServices() {
  StartupServices s;
  s.startBridge = [] { return bridge::CoreBridge::instance().init(); };
  s.initState = [](bool flag) { return bridge::CoreBridge::instance().api().initState(flag); };
  s.checkAdmin = [] { return bridge::CoreBridge::instance().api().checkAdmin(); };
  s.initKillSwitchRecovery = [] { return bridge::CoreBridge::instance().api().initKillSwitchRecovery(); };
  s.relaunchAsAdminNow = [] { return bridge::CoreBridge::instance().api().relaunchAsAdminNow(); };
  return s;
}

std::optional<std::filesystem::path> appSupportFolder() {
  const auto data = platform::data_folder(*platform::user_environment(), platform::HomeRule::AbsoluteOrAccount);
  // No data folder means no path. The steps that load preferences and appearance skip their work
  // when the context has no folder.
  if (!data) return std::nullopt;
  return *data / "vexo-zavira";
}

// A view of a constant table, valid for the whole run.
std::span<const StartupStep> startupSteps() { return startup_detail::kSteps; }

// Logs the line before the step runs, so after a failure or a hang the last start-up line names
// the step concerned. An exception passes straight through and the remaining steps do not run.
bridge::Future<void> runStartup(StartupContext& context) {
  for (const StartupStep& step : startupSteps()) {
    const QString line = QStringLiteral("startup: step %1 %2").arg(step.number).arg(QString::fromUtf8(step.name));
    if (!step.run) {
      uiLog(line + (step.kind == StepKind::later ? QStringLiteral(" (not built yet)") : QString()));
      continue;
    }
    uiLog(line);
    // The kind is not looked at here: a step that has a function is awaited whatever its kind, and
    // the next one begins when this future has settled.
    auto pending = step.run(context);
    co_await pending;
  }
}

// Runs start-up and keeps its failures from the caller: the error is logged and shown in the
// window with a Quit button. After a normal run nothing more happens here, as the root app step
// has already filled the window.
bridge::Future<void> startShell(StartupContext& context) {
  std::exception_ptr failure;
  try {
    auto pending = runStartup(context);
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  uiLog(QStringLiteral("startup: stopped: ") + uiErrorLogText(failure));
  // A failure before the language step leaves no catalogue, so the view is shown in English.
  if (!context.texts) context.texts = startup_detail::startupCatalogue(UiLocale{QStringLiteral("en"), {}});
  std::function<void()> quit = context.quit;
  // The host's own way to quit comes first; ending the Qt event loop is the fallback.
  if (!quit) quit = [] { QCoreApplication::quit(); };
  auto* view = new StartupErrorView(*context.texts, startupFailureText(*context.texts, failure), quit);
  setRootContent(context.root_view, view);
  if (QWidget* window = context.root_view ? context.root_view->window() : nullptr)
    window->setWindowTitle(QString::fromLatin1(kAppTitle));
}

// Replaces whatever the root view shows with the given widget, which then belongs to the root
// view. The content must not already be in that layout, or the loop below would mark it for
// deletion. With a null root view it is left untouched.
void setRootContent(QWidget* root_view, QWidget* content) {
  if (!root_view) return;
  QLayout* layout = root_view->layout();
  if (!layout) {
    layout = new QVBoxLayout(root_view);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deleting a layout item does not delete its widget, so both are handled. deleteLater keeps
    // the old widget valid until the event loop runs again, in case this call came from one of its
    // own handlers.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  content->setParent(root_view);
  layout->addWidget(content);
  // A widget added to a parent that is already visible stays hidden until it is shown itself.
  content->show();
}


}  // namespace vexo::app::shell
