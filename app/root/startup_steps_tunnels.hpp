#pragma once
// Start-up of the saved tunnels and the active tunnel's controller: steps 16
// (ZaviraStore and ZaviraListModel) and 17 (the DNS context hooks, the
// starter and ActiveZaviraController), and the list's part of step 23.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_tunnels {
// Step 16: the store over "tunnels.json" and the secure store, and the list
// model on it; both provided to the screens. Without a secure store or a
// state folder there are no saved tunnels and the step does nothing.
bridge::Future<void> storeStep(StartupContext& c);
// Step 17: the controller over the store, the list and the core.
bridge::Future<void> controllerStep(StartupContext& c);
// The list's reload of step 23; a failure reaches the caller.
bridge::Future<void> reloadList(StartupContext& c);
}  // namespace startup_tunnels

}  // namespace vexo::app::shell
