#pragma once
// The start-up steps of the statistics and the report queue: 21 (the
// automatic-group events held for the statistics feed), 45 (the
// statistics switch), 46 (the telemetry queue and its uploader, flushed on
// each connect of the controller), 47 (the statistics recorder, plugged
// into the controller, the corporate controller and the held-time tracker),
// 49 (the connection-event reporter: the error recorder behind the
// controller's failures and the routing issues), 50 (the feature tags
// and their listener), 51 (the automatic-group events into the recorder), 52 (the change of day,
// started) and 53 (the crash check, started).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/root/startup_sequence.hpp"

namespace vexo::app::corporate {
class CorporateStatisticsRecorder;
}
namespace vexo::app::diagnostics {
class StatisticsRecorder;
}

namespace vexo::app::shell {

class AppStateModel;

bridge::Future<void> autoGroupEventQueueStep(StartupContext& c);
bridge::Future<void> telemetrySwitchStep(StartupContext& c);
bridge::Future<void> telemetryQueueStep(StartupContext& c);
bridge::Future<void> statisticsRecorderStep(StartupContext& c);
bridge::Future<void> connectionEventReporterStep(StartupContext& c);
bridge::Future<void> featureTagsStep(StartupContext& c);
bridge::Future<void> autoGroupStatisticsFeedStep(StartupContext& c);
bridge::Future<void> rollDayStep(StartupContext& c);
bridge::Future<void> crashMarkerStep(StartupContext& c);

// The corporate controller's counters ("signIns", "ends" with a reason, ...)
// into the recorder: what step 47 plugs into its seam.
std::shared_ptr<corporate::CorporateStatisticsRecorder> corporateStatisticsOf(
    std::shared_ptr<const diagnostics::StatisticsRecorder> recorder);

// The feature tags on now: "auto" while automatic selection is on (and the
// platform has it), "ai-via-comss", and "corporate" while corporate
// connections are also available in the region.
std::set<std::string> featureTags(const AppStateModel& appState);
// The network-change reconnector's two statistics callbacks: a change of
// network kind (labels "wifi", "ethernet", "mobile", "other", "none") and
// the time the tunnel took to carry traffic again. Nothing without a
// statistics recorder.
void countNetworkChange(StartupContext& c, const std::string& from, const std::string& to);
void countReconnect(StartupContext& c, std::int64_t milliseconds, bool connected);
// The controller's outage and download-check callbacks: a period without
// internet of `seconds`, and a finished download check (cut short, on a
// mobile network, silent). Nothing without a statistics recorder.
void countOutage(StartupContext& c, std::int64_t seconds);
void countDownloadCheck(StartupContext& c, const std::string& tunnelId, bool cut, bool onMobile, bool silent);

}  // namespace vexo::app::shell
