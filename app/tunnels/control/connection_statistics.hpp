#pragma once
// The controller's statistics hooks over the statistics recorder: what
// start-up installs as ActiveZaviraController::statisticsRecorder.
//
//   controller.statisticsRecorder = statisticsHooksOf(recorder);
//
// The connect counts go to the tunnel's shape on today's record (never by
// tunnel id or address); the recorder chains and stores them.
#include <memory>

#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

StatisticsHooks statisticsHooksOf(std::shared_ptr<const diagnostics::StatisticsRecorder> recorder);

}  // namespace vexo::app::tunnels
