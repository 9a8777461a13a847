#include "app/root/startup_steps_telemetry.hpp"

#include <utility>


#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/statistics/auto_group_statistics_feed.hpp"
#include "app/diagnostics/statistics/crash_check.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/diagnostics/startup/issue_codes.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/report/statistics_uploader.hpp"
#include "app/root/startup_steps_report.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/member_time_tracker.hpp"
#include "app/tunnels/control/report_actions.hpp"
#include "app/tunnels/control/report_delivery.hpp"
#include "app/tunnels/store/connection_shape.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell {

namespace startup_telemetry_detail {

// A step started without waiting for it still says when it failed.
void logIfFailed(const bridge::Future<void>& step, const char* what) {
  step.then([what](const bridge::Future<void>& done) {
    if (done.failed())
      uiLog(QStringLiteral("statistics: ") + QLatin1String(what) + QStringLiteral(" failed: ") +
            diagnostics::errorLogText(done.error()));
  });
}

using diagnostics::StatisticsRecorder;
using diagnostics::StatisticsShape;

// The corporate controller's counters into the recorder.
class CorporateCounts final : public corporate::CorporateStatisticsRecorder {
 public:
  explicit CorporateCounts(std::shared_ptr<const StatisticsRecorder> recorder) : recorder_(std::move(recorder)) {}

  bridge::Future<void> count(std::string counter) override {
    if (counter == "signIns") return recorder_->recordCorporateSignIn();
    if (counter == "signedIn") return recorder_->recordCorporateSignedIn();
    if (counter == "signInsCancelled") return recorder_->recordCorporateSignInCancelled();
    if (counter == "connected") return recorder_->recordCorporateConnected();
    if (counter == "reconnects") return recorder_->recordCorporateReconnect();
    return settledFuture();
  }
  bridge::Future<void> countKeyed(std::string counter, std::string key) override {
    if (counter == "signInFailures") return recorder_->recordCorporateSignInFailure(std::move(key));
    if (counter == "ends") return recorder_->recordCorporateEnd(std::move(key));
    if (counter == "channels") return recorder_->recordCorporateChannel(std::move(key));
    return settledFuture();
  }

 private:
  std::shared_ptr<const StatisticsRecorder> recorder_;
};

// A tunnel id or member key to its statistics shape, from the saved entry
// or the automatic group's member, through the core.
StatisticsRecorder::Parts::ShapeResolver shapeResolverOf(const StartupContext& c) {
  if (!c.api || !c.store) return {};
  tunnels::TunnelShapeSources sources;
  sources.readEntries = [store = c.store] { return store->readAll(); };
  sources.readContent = [store = c.store](std::string id) { return store->readContent(std::move(id)); };
  if (c.auto_group)
    sources.memberTextByKey = [group = c.auto_group](const std::string& key) { return group->memberTextByKey(key); };
  const bridge::CoreApi* api = c.api;
  return [sources, api](std::string key) -> bridge::Future<std::optional<StatisticsShape>> {
    auto resolving = tunnels::shapeOfTunnelId(sources, *api, std::move(key));
    const std::optional<tunnels::ShapeSummary> shape = co_await resolving;
    if (!shape) co_return std::nullopt;
    co_return StatisticsShape{shape->protocol, shape->transport, shape->tlsMode, shape->fingerprint};
  };
}

// Chains a controller hook after the one already installed.
template <class... Args, class Then>
std::function<void(Args...)> alsoCall(std::function<void(Args...)> first, Then then) {
  if (!first) return std::function<void(Args...)>(std::move(then));
  return [first = std::move(first), then = std::move(then)](Args... args) {
    first(args...);
    then(args...);
  };
}

}  // namespace startup_telemetry_detail

namespace stelemetry = startup_telemetry_detail;

std::shared_ptr<corporate::CorporateStatisticsRecorder> corporateStatisticsOf(
    std::shared_ptr<const diagnostics::StatisticsRecorder> recorder) {
  return std::make_shared<stelemetry::CorporateCounts>(std::move(recorder));
}

std::set<std::string> featureTags(const AppStateModel& appState) {
  std::set<std::string> names;
  if (appState.autoSelectOn()) names.insert("auto");
  if (appState.experimentAiViaComss) names.insert("ai-via-comss");
  if (appState.corporateConnectionsAvailable()) names.insert("corporate");
  return names;
}

// Step 21: the running tunnel's automatic-group events wait here until the
// statistics feed exists (step 51).
bridge::Future<void> autoGroupEventQueueStep(StartupContext& c) {
  c.auto_group_events = std::make_shared<diagnostics::AutoGroupEventQueue>();
  if (c.controller)
    c.controller->autoGroupEventHook = [queue = c.auto_group_events](const bridge::AutoGroupEvent& event) {
      queue->push(event);
    };
  co_return;
}

// Step 45: the switch as stored; off until the user switched it on.
bridge::Future<void> telemetrySwitchStep(StartupContext& c) {
  if (!c.app_support) co_return;
  c.telemetry_prefs = diagnostics::TelemetryPrefs::open(*c.app_support);
  c.telemetry_switch = std::make_shared<diagnostics::TelemetryModel>(c.telemetry_prefs, uiLogSink());
  auto loading = c.telemetry_switch->load();
  co_await loading;
  if (c.telemetry_switch) c.providers.provide(c.telemetry_switch);
}

// Step 46: the queue of day records and its uploader, which sends only
// while the switch is on and an endpoint is configured.
bridge::Future<void> telemetryQueueStep(StartupContext& c) {
  if (!c.app_support) co_return;
  c.telemetry_queue = std::make_shared<tunnels::DiagnosticsQueue>(
      tunnels::DiagnosticsQueue::open(*c.app_support, tunnels::kTelemetryQueueName));
  // The endpoint and key this build was given (none by default: nothing
  // is posted and the queues keep their items).
  tunnels::ReportSenderSettings settings = c.report_settings ? *c.report_settings
                                                             : diagnostics::buildReportSenderSettings();
  c.telemetry_sender = std::make_shared<tunnels::ReportSender>(std::move(settings), common::systemClock(),
                                                               tunnels::PostJsonFn{}, uiLogSink());
  std::shared_ptr<diagnostics::TelemetryModel> consent = c.telemetry_switch;
  // Switching statistics off drops what waits for upload: the day records
  // and the error samples.
  if (consent)
    c.sharing_off_listener = std::make_shared<tunnels::SharingOffListener>(
        consent,
        std::vector<tunnels::DiagnosticsQueue>{
            *c.telemetry_queue, tunnels::DiagnosticsQueue::open(*c.app_support, tunnels::kErrorSampleQueueName)},
        uiLogSink());
  // The finished days reach the queue through this uploader (the recorder's
  // slot), with the day record's app facts.
  StartupContext* context = &c;
  c.statistics_uploader = std::make_shared<diagnostics::StatisticsUploader>(diagnostics::StatisticsUploader::Parts{
      .queue = *c.telemetry_queue,
      .sender = c.telemetry_sender,
      .statisticsEnabled = [consent] { return consent && consent->enabled(); },
      .dayAppInfo = [context] { return dayRecordAppInfoOf(*context); },
  });
  if (!c.statistics_slots) c.statistics_slots = std::make_shared<diagnostics::StatisticsSlots>();
  c.statistics_slots->enqueueDay = c.statistics_uploader->recorderSeam();
  // The day records leave on each change into connected (an upload needs a
  // network); the error samples join once their reporter exists.
  if (!c.controller) co_return;
  tunnels::ConnectUploadSteps steps;
  steps.flushTelemetry = [uploader = c.statistics_uploader] { return uploader->flush(); };
  // Step 48's sampler, looked up at each connect.
  steps.flushSamples = [context] {
    if (!context->error_sampler) {
      bridge::Promise<int> none;
      none.set_value(0);
      return none.future();
    }
    return context->error_sampler->flush();
  };
  c.telemetry_uploads = std::make_shared<tunnels::ReportUploadsOnConnect>(std::move(steps), uiLogSink());
  QObject::connect(c.controller.get(), &tunnels::ActiveZaviraController::changed, c.controller.get(),
                   [uploads = c.telemetry_uploads, controller = c.controller.get()] {
                     uploads->phaseChanged(std::holds_alternative<tunnels::PhaseConnected>(controller->phase()));
                   });
}

// Step 47: the one recorder every counted event goes through, plugged into
// the controller, the corporate controller and the held-time tracker.
bridge::Future<void> statisticsRecorderStep(StartupContext& c) {
  if (!c.telemetry_prefs) co_return;
  if (!c.statistics_slots) c.statistics_slots = std::make_shared<diagnostics::StatisticsSlots>();
  std::shared_ptr<diagnostics::StatisticsSlots> filled = c.statistics_slots;
  diagnostics::StatisticsRecorder::Parts parts;
  parts.prefs = c.telemetry_prefs;
  parts.resolveShape = stelemetry::shapeResolverOf(c);
  parts.enqueueDay = [filled](diagnostics::DayStatistics day) {
    return filled->enqueueDay ? filled->enqueueDay(std::move(day)) : settledFuture();
  };
  parts.redactionTargets = [filled]() -> bridge::Future<std::vector<bridge::RedactionTarget>> {
    if (filled->redactionTargets) return filled->redactionTargets();
    bridge::Promise<std::vector<bridge::RedactionTarget>> none;
    none.set_value(std::vector<bridge::RedactionTarget>{});
    return none.future();
  };
  if (c.app_state)
    parts.featureTagsNow = [appState = std::weak_ptr<AppStateModel>(c.app_state)] {
      const auto state = appState.lock();
      return state ? featureTags(*state) : std::set<std::string>{};
    };
  parts.log = uiLogSink();
  auto recorder = std::make_shared<const diagnostics::StatisticsRecorder>(std::move(parts));
  c.statistics_recorder = recorder;
  if (c.corporate) c.corporate->setStatisticsRecorder(corporateStatisticsOf(recorder));
  tunnels::ActiveZaviraController* controller = c.controller.get();
  if (!controller) co_return;
  controller->statisticsRecorder = tunnels::statisticsHooksOf(recorder);
  controller->downloadCheckHook = stelemetry::alsoCall(
      controller->downloadCheckHook, [context = &c](const std::string& id, bool cut, bool onMobile, bool silent) {
        countDownloadCheck(*context, id, cut, onMobile, silent);
      });
  controller->offlineHook = stelemetry::alsoCall(
      controller->offlineHook, [context = &c](std::int64_t seconds) { countOutage(*context, seconds); });
  c.member_time_tracker = std::make_shared<tunnels::MemberTimeTracker>(
      recorder, tunnels::MemberTimeTracker::sourcesOf(*controller), controller->clock());
  c.member_time_tracker->followController(*controller);
}

// Step 51: the running tunnel's automatic-group events into the recorder.
bridge::Future<void> autoGroupStatisticsFeedStep(StartupContext& c) {
  if (!c.statistics_recorder || !c.controller) co_return;
  auto feed = std::make_shared<const diagnostics::AutoGroupStatisticsFeed>(c.statistics_recorder);
  c.auto_group_feed = feed;
  if (c.auto_group_events) feed->attachQueue(*c.auto_group_events);
}

// Step 49: the connection-event reporter. A failure the controller reports
// (a failed connect, a dead listener, no traffic) and each routing issue
// are counted and, when new today, sampled through step 48's sampler.
bridge::Future<void> connectionEventReporterStep(StartupContext& c) {
  if (!c.statistics_recorder) co_return;
  if (!c.statistics_slots) c.statistics_slots = std::make_shared<diagnostics::StatisticsSlots>();
  std::shared_ptr<const diagnostics::StatisticsRecorder> recorder = c.statistics_recorder;
  tunnels::ActiveZaviraController* controller = c.controller.get();
  c.error_recorder = std::make_shared<const diagnostics::ErrorRecorder>(diagnostics::ErrorRecorder::Parts{
      recorder,
      [filled = c.statistics_slots](std::string network, std::optional<diagnostics::StatisticsJson> shape,
                                    diagnostics::ErrorKey key) {
        return filled->sample ? filled->sample(std::move(network), std::move(shape), std::move(key)) : settledFuture();
      },
      [controller] { return controller != nullptr ? controller->networkKind() : std::string("other"); }});
  // The routing issues kept so far and every later one: counted, and a
  // rule-list problem also recorded as an error.
  if (c.routing_issues)
    diagnostics::attachRoutingIssueCodes(
        *c.routing_issues,
        {[recorder](std::string code) { return recorder->recordRuleListError(std::move(code)); },
         [errors = c.error_recorder](std::string errorClass, std::string message, std::string source) {
           return errors->record(std::move(errorClass), std::move(message), std::move(source));
         }});
  if (!controller) co_return;
  controller->diagnosticHook = stelemetry::alsoCall(
      controller->diagnosticHook,
      [errors = c.error_recorder](const std::string& source, const std::string& errorClass, const std::string& detail,
                                  const std::optional<std::string>& id) {
        stelemetry::logIfFailed(errors->record(errorClass, detail, source, std::nullopt, id), "recording an error");
      });
}

// Step 50: the feature tags now, and a listener that tells today's record
// when the set changes (not only at its next counted event). Changes that
// leave the set as it was (a new port, say) queue nothing.
bridge::Future<void> featureTagsStep(StartupContext& c) {
  if (!c.app_state) co_return;
  c.current_feature_tags = featureTags(*c.app_state);
  QObject::connect(c.app_state.get(), &AppStateModel::changed, c.app_state.get(), [context = &c] {
    if (!context->app_state) return;
    std::set<std::string> now = featureTags(*context->app_state);
    if (now == context->current_feature_tags) return;
    context->current_feature_tags = std::move(now);
    if (context->statistics_recorder) (void)context->statistics_recorder->noteExperiments();
  });
}

// Step 52 (its statistics part): a finished day goes to the queue.
bridge::Future<void> rollDayStep(StartupContext& c) {
  if (!c.statistics_recorder) co_return;
  (void)c.statistics_recorder->rollOverAtStart();
}

// Step 53: a panic log of the core not counted before counts one crash.
bridge::Future<void> crashMarkerStep(StartupContext& c) {
  if (!c.statistics_recorder || !c.api) co_return;
  stelemetry::logIfFailed(
      diagnostics::checkCrashMarkerAtStart(c.statistics_recorder, diagnostics::corePanicLogReader(*c.api)),
      "the crash check");
}

// The recorder is read when the event comes: the reconnector exists before
// it (step 43 before step 47). The recorder logs its own failures.
void countNetworkChange(StartupContext& c, const std::string& from, const std::string& to) {
  if (c.statistics_recorder) (void)c.statistics_recorder->recordNetworkSwitch(from, to);
}

void countReconnect(StartupContext& c, std::int64_t milliseconds, bool connected) {
  if (c.statistics_recorder) (void)c.statistics_recorder->recordReconnectAfterSwitch(connected, milliseconds);
}

void countOutage(StartupContext& c, std::int64_t seconds) {
  if (c.statistics_recorder) (void)c.statistics_recorder->recordNoInternetPeriod(seconds);
}

void countDownloadCheck(StartupContext& c, const std::string& tunnelId, bool cut, bool onMobile, bool silent) {
  if (c.statistics_recorder) (void)c.statistics_recorder->recordDownloadCheck(cut, onMobile, silent, tunnelId);
}

}  // namespace vexo::app::shell
