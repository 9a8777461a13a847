#pragma once
// The start-up steps of the statistics consent and the report queue: 45
// (the consent switch), 46 (the telemetry queue and its uploader, flushed on each
// connect of the controller), 52 (the roll of a finished day, started) and
// 53 (the crash marker, started).
#include <cstdint>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/shell/root/startup_sequence.hpp"

namespace vexo::app::shell {

bridge::Future<void> telemetrySwitchStep(StartupContext& c);
bridge::Future<void> telemetryQueueStep(StartupContext& c);
bridge::Future<void> rollDayStep(StartupContext& c);
bridge::Future<void> crashMarkerStep(StartupContext& c);

}  // namespace vexo::app::shell
