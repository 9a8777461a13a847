#pragma once
// The start-up side of the diagnostics uploads and the problem report:
// step 48 (the error-sample reporter, and the problem report's service for
// "/report"), and, after the first frame, the flush of queued problem
// reports on each network change.
#include "app/bridge/future.hpp"
#include "app/diagnostics/report/redaction_targets.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/root/startup_sequence.hpp"

namespace vexo::app::shell {

class AppStateModel;

// What the scrubbers hide, over the context's store, subscriptions and
// settings (each read when asked).
diagnostics::RedactionInputs redactionInputsOf(StartupContext& c);

// The "app" object of a queued day record: the build, the UI language (and
// whether the user chose it), the system's first language and its region.
bridge::Future<diagnostics::QueueItem> dayRecordAppInfoOf(StartupContext& c);

// The settings an error sample carries: the engine kind, the TUN, system
// proxy and kill switch settings and the core's log level; nothing the
// user typed.
diagnostics::QueueItem settingsSnapshot(const AppStateModel& model);

bridge::Future<void> errorSampleReporterStep(StartupContext& c);

}  // namespace vexo::app::shell
