#include "app/tunnels/control/connection_statistics.hpp"

#include <exception>

namespace vexo::app::tunnels {

namespace connection_statistics_detail {

// The controller fires and forgets: the recorder logs a failed step, and
// the controller's own work never sees it.
bridge::Future<void> quiet(bridge::Future<void> step) {
  try {
    co_await step;
  } catch (...) {
  }
}

}  // namespace connection_statistics_detail

StatisticsHooks statisticsHooksOf(std::shared_ptr<const diagnostics::StatisticsRecorder> recorder) {
  using connection_statistics_detail::quiet;
  StatisticsHooks hooks;
  hooks.recordAttempt = [recorder](bool automatic, const std::string& id) {
    return quiet(recorder->recordConnectStart(automatic, id));
  };
  hooks.recordFailure = [recorder](bool automatic, const std::string& errorClass, const std::string& id) {
    return quiet(recorder->recordConnectFailure(automatic, errorClass, id));
  };
  hooks.recordHandshake = [recorder](std::optional<std::int64_t> ms, const std::string& id) {
    return quiet(recorder->recordConnectSuccess(ms, id));
  };
  hooks.recordAbandoned = [recorder](bool automatic, const std::string& id) {
    return quiet(recorder->recordAbandoned(automatic, id));
  };
  hooks.countInboundDeath = [recorder] { return quiet(recorder->recordInboundDeath()); };
  return hooks;
}

}  // namespace vexo::app::tunnels
