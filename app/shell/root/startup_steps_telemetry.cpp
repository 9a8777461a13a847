#include "app/shell/root/startup_steps_telemetry.hpp"

#include <utility>

#include "app/common/display_texts.hpp"
#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/report/statistics_uploader.hpp"
#include "app/shell/root/telemetry_hooks.hpp"
#include "app/shell/telemetry_prefs.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_actions.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::shell {

namespace startup_telemetry_detail {

LogSink uiLogSink() {
  return [](const std::string& line) { uiLog(QString::fromStdString(line)); };
}

TelemetryStatistics::Parts statisticsParts(const StartupContext& c) {
  TelemetryStatistics::Parts parts;
  parts.prefs = c.telemetry_prefs;
  if (c.statistics_recorder) parts.recorder = *c.statistics_recorder;
  if (c.telemetry_queue) parts.telemetryQueue = *c.telemetry_queue;
  parts.log = uiLogSink();
  return parts;
}

}  // namespace startup_telemetry_detail

namespace stelemetry = startup_telemetry_detail;

// Step 45: the consent as stored; off until the user switched it on.
bridge::Future<void> telemetrySwitchStep(StartupContext& c) {
  if (!c.app_support) co_return;
  c.telemetry_prefs = telemetryPrefsAtStart(*c.app_support);
  c.telemetry_switch = std::make_shared<TelemetrySwitch>(c.telemetry_prefs, stelemetry::uiLogSink());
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
  tunnels::ReportSenderSettings settings =
      c.report_settings ? *c.report_settings : diagnostics::buildReportSenderSettings();
  c.telemetry_sender =
      std::make_shared<tunnels::ReportSender>(std::move(settings), common::systemClock(), tunnels::PostJsonFn{},
                                              stelemetry::uiLogSink());
  std::shared_ptr<TelemetrySwitch> consent = c.telemetry_switch;
  // Switching statistics off drops what waits for upload: the day records
  // and the error samples.
  if (consent)
    c.sharing_off_listener = std::make_shared<tunnels::SharingOffListener>(
        consent,
        std::vector<tunnels::DiagnosticsQueue>{
            *c.telemetry_queue, tunnels::DiagnosticsQueue::open(*c.app_support, tunnels::kErrorSampleQueueName)},
        stelemetry::uiLogSink());
  c.telemetry_uploader = std::make_shared<tunnels::TelemetryUploader>(
      *c.telemetry_queue, c.telemetry_sender, [consent] { return consent && consent->enabled(); });
  c.statistics_uploader = std::make_shared<diagnostics::StatisticsUploader>(diagnostics::StatisticsUploader::Parts{
      .queue = *c.telemetry_queue,
      .sender = c.telemetry_sender,
      .statisticsEnabled = [consent] { return consent && consent->enabled(); },
  });
  // The day records leave on each change into connected (an upload needs a
  // network); the error samples join once their reporter exists.
  if (!c.controller) co_return;
  tunnels::ConnectUploadSteps steps;
  steps.flushTelemetry = [uploader = c.statistics_uploader] { return uploader->flush(); };
  // Step 48's sampler, looked up at each connect.
  StartupContext* context = &c;
  steps.flushSamples = [context] {
    if (!context->error_sampler) {
      bridge::Promise<int> none;
      none.set_value(0);
      return none.future();
    }
    return context->error_sampler->flush();
  };
  c.telemetry_uploads = std::make_shared<tunnels::ReportUploadsOnConnect>(std::move(steps), stelemetry::uiLogSink());
  QObject::connect(c.controller.get(), &tunnels::ActiveZaviraController::changed, c.controller.get(),
                   [uploads = c.telemetry_uploads, controller = c.controller.get()] {
                     uploads->phaseChanged(std::holds_alternative<tunnels::PhaseConnected>(controller->phase()));
                   });
}

// Step 52 (its statistics part): a finished day goes to the queue.
bridge::Future<void> rollDayStep(StartupContext& c) {
  if (!c.telemetry_prefs) co_return;
  if (!c.telemetry_statistics) c.telemetry_statistics = std::make_shared<TelemetryStatistics>(stelemetry::statisticsParts(c));
  (void)c.telemetry_statistics->rollDayAtStart();
}

// Step 53: a crash is counted on the day record; without one (step 47 not
// built) the crash stays unmarked, so it counts once the record exists.
bridge::Future<void> crashMarkerStep(StartupContext& c) {
  if (!c.telemetry_prefs || !c.api || !c.statistics_recorder || !c.statistics_recorder->update) co_return;
  if (!c.telemetry_statistics) c.telemetry_statistics = std::make_shared<TelemetryStatistics>(stelemetry::statisticsParts(c));
  (void)checkCrashMarkerAtStart(*c.telemetry_statistics, corePanicLogReader(*c.api));
}

}  // namespace vexo::app::shell
