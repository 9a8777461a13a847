#pragma once
// Start-up of what runs in the background: the network-change reconnector
// (step 43), the connectivity watch (step 44), the live-view registry and
// the app's lifecycle (step 57), the lifecycle listener (step 59), the
// services started after the first frame (step 60) and the exit path.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_background {

bridge::Future<void> reconnectorStep(StartupContext& c);
bridge::Future<void> connectivityWatchStep(StartupContext& c);
bridge::Future<void> liveViewRegistryStep(StartupContext& c);
bridge::Future<void> lifecycleListenerStep(StartupContext& c);

// After the first frame, each once: the device country, the reconnector,
// the connectivity watch, the subscription refresh, the update checks and
// the corporate connections that come up by themselves. A second call
// starts nothing.
void startBackgroundServices(StartupContext& c);

// The corporate connections at start: those the update and the graphics
// relaunch bring back, and those marked to connect by themselves unless
// another VPN is on (then they are held with the notice). Never fails.
bridge::Future<void> startCorporateAtLaunch(StartupContext& c);

// The way out: the corporate connections off, then the tunnel, each step
// given at most 5 s. Never fails.
bridge::Future<void> stopForExit(StartupContext& c);

}  // namespace startup_background
}  // namespace vexo::app::shell
