#pragma once
// The controller's state of the running tunnel's event handling
// (zavira_events.cpp).
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

struct EventState {
  // The automatic reconnect after a dead TUN stack: at most one at a time,
  // and none within 30 s of the last one's start.
  std::optional<common::Clock::TimePoint> lastTunDeathReconnectAt;
  bool tunDeathReconnectRunning = false;
  shell::AppStateModel* tunDeathAppState = nullptr;
  // The entry of the connect that subscribed, for the stream's failure.
  std::optional<tunnels::ZaviraEntry> subscribedEntry;
  std::optional<bridge::Future<void>> postConnectProbe;
  std::optional<bridge::Future<void>> afterConnectedRun;
};

}  // namespace vexo::app::tunnels
