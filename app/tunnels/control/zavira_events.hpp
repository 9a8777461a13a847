#pragma once
// The controller's state of the running tunnel's event handling
// (zavira_events.cpp).
#include <optional>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

struct EventState {
  common::Clock::TimePoint lastTunDeathReconnectAt{};
  bool tunDeathReconnectRunning = false;
  std::optional<bridge::Future<void>> postConnectProbe;
  std::optional<bridge::Future<void>> afterConnectedRun;
};

}  // namespace vexo::app::tunnels
