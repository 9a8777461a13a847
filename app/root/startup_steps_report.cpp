/*
 * Assembles what error samples and problem reports are made of and puts the sampler, the report
 * service and its uploads into the start-up context. Both draw on the same closures for log lines,
 * redaction targets, app and config information, and both send through one shared sender but keep
 * separate queues. The closures hold a raw pointer to the context and read its models when called,
 * so models built after this step are still seen and the context has to outlive the sampler and
 * the service.
 */
#include "app/root/startup_steps_report.hpp"

#include <utility>

#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/problem_report.hpp"
#include "app/diagnostics/report/problem_report_screen.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/import/subscription.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/diagnostics/statistics/crash_check.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell {

namespace startup_report_detail {

// Copies just these settings; the other fields of the state keep their defaults, so the model's
// proxy user and password, for one, do not get into a report this way.
bridge::AppState configOf(const AppStateModel& model) {
  bridge::AppState state;
  state.tun_enabled = model.tunEnabled;
  state.system_proxy_mode = model.systemProxyMode;
  state.kill_switch_enabled = model.killSwitchEnabled;
  state.log_level = model.coreLogLevel;
  return state;
}

// Reads the addresses one after another and keeps an empty result in its place, so three visible
// subscriptions give three elements in the same order. The shared pointers are taken by value
// because the coroutine needs both objects across its awaits.
bridge::Future<std::vector<std::optional<std::string>>> subscriptionUrls(
    std::shared_ptr<imports::SubscriptionsModel> model, std::shared_ptr<imports::SubscriptionsFile> file) {
  std::vector<std::optional<std::string>> urls;
  if (!model || !file) co_return urls;
  for (const imports::Subscription& subscription : model->visible()) {
    auto reading = file->readUrl(subscription.id);
    urls.push_back(co_await reading);
  }
  co_return urls;
}

// The tunnel the controller is on, else the last active one.
bridge::Future<std::optional<tunnels::ReportShape>> activeShape(StartupContext* c) {
  std::optional<std::string> id = c->controller ? c->controller->activeZaviraId() : std::nullopt;
  if (!id && c->app_state) id = c->app_state->lastActiveZaviraId;
  // Also ends here when no tunnel was ever active; a report then goes without a shape.
  if (!id || !c->store || !c->api) co_return std::nullopt;
  auto reading = c->store->readContent(*id);
  const std::optional<std::string> text = co_await reading;
  // The id may outlive its stored content, for instance as the last active one, so a missing text
  // is a normal outcome.
  if (!text) co_return std::nullopt;
  auto shaping = tunnels::extractReportShape(*c->api, *text);
  const std::optional<tunnels::ReportShape> shape = co_await shaping;
  co_return shape;
}

// A missing switch counts as off, so nothing is taken as agreed to before the switch exists.
bool statisticsOn(const StartupContext* c) { return c->telemetry_switch && c->telemetry_switch->enabled(); }

}  // namespace startup_report_detail

namespace srd = startup_report_detail;

// Gathers everything synchronously and wraps it in a ready future. Without a locale model and a
// stored preference the record says "en" and not chosen.
bridge::Future<diagnostics::QueueItem> dayRecordAppInfoOf(StartupContext& c) {
  diagnostics::DayRecordLocale locale;
  locale.uiLanguage = c.locale ? c.locale->language.toStdString() : std::string("en");
  // True only when a language is stored in the preferences, whatever language the screens show.
  locale.languageChosen = c.ui_prefs && c.ui_prefs->locale().has_value();
  const QList<UiLocale> preferred = systemPreferredLocales();
  // The list may be empty, and front() needs at least one element; the system language then keeps
  // its default.
  if (!preferred.isEmpty()) locale.systemLanguage = preferred.front().language.toStdString();
  locale.systemRegion = tunnels::systemRegionCode();
  return readyFuture(
      diagnostics::dayRecordAppInfo(diagnostics::reportAppInfo(diagnostics::currentReportBuild()), locale));
}

// Used for samples and problem reports alike, so both describe the settings in the same way.
diagnostics::QueueItem settingsSnapshot(const AppStateModel& model) {
  return diagnostics::reportConfigInfo(srd::configOf(model));
}

// Builds the readers through which the redaction learns what to hide. The store is captured by
// shared pointer as it is now, and without one its two readers stay empty functions; the others
// look into the context at each call and give empty results for models that are not there.
diagnostics::RedactionInputs redactionInputsOf(StartupContext& c) {
  StartupContext* context = &c;
  diagnostics::RedactionInputs inputs;
  if (c.store) {
    inputs.entries = [store = c.store] { return store->readAll(); };
    inputs.readContent = [store = c.store](std::string id) { return store->readContent(std::move(id)); };
  }
  inputs.subscriptionNames = [context] {
    std::vector<std::string> names;
    if (context->subscriptions)
      for (const imports::Subscription& subscription : context->subscriptions->visible())
        names.push_back(subscription.displayName);
    return names;
  };
  inputs.subscriptionUrls = [context] {
    return srd::subscriptionUrls(context->subscriptions, context->subscriptions_file);
  };
  inputs.lanProxyCredentials = [context] {
    // The type is spelled out because both returns of the lambda must deduce the same pair.
    if (!context->app_state) return std::pair<std::optional<std::string>, std::optional<std::string>>();
    return std::make_pair(context->app_state->lanProxyUser, context->app_state->lanProxyPassword);
  };
  return inputs;
}

// Step 48: the error sampler behind the error recorder's seam, flushed
// after each connect; and what the problem report page reads and sends
// through.
bridge::Future<void> errorSampleReporterStep(StartupContext& c) {
  // The queues need the state folder and the redaction needs the core; without either, nothing is
  // built or provided.
  if (!c.app_support || !c.api) return settledFuture();
  StartupContext* context = &c;
  const bridge::CoreApi* api = c.api;
  // A sender already in the context is kept, and its settings with it. Otherwise the context's
  // report settings win over the built-in ones.
  if (!c.telemetry_sender) {
    tunnels::ReportSenderSettings settings = c.report_settings ? *c.report_settings
                                                               : diagnostics::buildReportSenderSettings();
    c.telemetry_sender = std::make_shared<tunnels::ReportSender>(std::move(settings), common::systemClock(),
                                                                 tunnels::PostJsonFn{}, uiLogSink());
  }
  // The inputs are built anew on each call. This is what lets a store that appears later take
  // part, since the inputs themselves capture the store at the time they are built.
  auto targets = [context, api] { return diagnostics::collectRedactionTargets(*api, redactionInputsOf(*context)); };
  auto appInfo = [] { return diagnostics::reportAppInfo(diagnostics::currentReportBuild()); };
  // Before the app state exists a default state is described, so the config part is present in any
  // case.
  auto configInfo = [context] {
    return context->app_state ? settingsSnapshot(*context->app_state)
                              : diagnostics::reportConfigInfo(bridge::AppState{});
  };
  // Gives no lines while there is no logs model.
  auto lastLogLines = [context](std::size_t count) {
    return context->logs ? context->logs->lastLines(count) : std::vector<std::string>{};
  };

  auto sampler = std::make_shared<diagnostics::ErrorSampler>(diagnostics::ErrorSampler::Parts{
      .statisticsEnabled = [context] { return srd::statisticsOn(context); },
      .lastLogLines = lastLogLines,
      .redactionTargets = targets,
      .appInfo = appInfo,
      .configInfo = configInfo,
      .queue = tunnels::DiagnosticsQueue::open(*c.app_support, tunnels::kErrorSampleQueueName),
      .sender = c.telemetry_sender,
  });
  c.error_sampler = sampler;
  // The statistics view shows the latest sample.
  c.providers.provide(sampler);
  // The recorder (step 47) samples new errors and scrubs their messages
  // through these.
  if (!c.statistics_slots) c.statistics_slots = std::make_shared<diagnostics::StatisticsSlots>();
  // Slots that are already there are filled in place and not replaced, so whoever shares the
  // object sees the new functions.
  c.statistics_slots->sample = sampler->recorderSeam();
  c.statistics_slots->redactionTargets = targets;

  auto service = std::make_shared<diagnostics::ProblemReportService>();
  service->sources.lastLogLines = lastLogLines;
  service->sources.redactionTargets = targets;
  service->sources.crashLog = diagnostics::corePanicLogReader(*api);
  service->sources.appInfo = appInfo;
  service->sources.configInfo = configInfo;
  // Looked up at call time, so it follows the tunnel that is active when the report is made.
  service->sources.shape = [context] { return srd::activeShape(context); };
  // A model that is not there leaves its counter at the default.
  service->sources.counters = [context] {
    diagnostics::ReportCounters counters;
    if (context->subscriptions) counters.subscriptionCount = static_cast<int>(context->subscriptions->visible().size());
    if (context->tunnel_list) counters.zaviraCount = static_cast<int>(context->tunnel_list->entries().size());
    return counters;
  };
  service->sender = c.telemetry_sender;
  // Lies in the same folder as the sampler's queue but under a name of its own.
  service->queue = tunnels::DiagnosticsQueue::open(*c.app_support, tunnels::kProblemReportQueueName);
  c.problem_report_service = service;
  c.providers.provide(service);
  // The queue must be set before this line, which dereferences it. The uploads get a reference to
  // the queue that the service holds, and the context keeps that service.
  c.problem_report_uploads = std::make_shared<diagnostics::ProblemReportUploads>(*service->queue, c.telemetry_sender,
                                                                                 uiLogSink());
  // Nothing above is awaited, so the step is complete as soon as it returns.
  return settledFuture();
}

}  // namespace vexo::app::shell
