#pragma once
// Start-up of the automatic server recovery (step 31): the per-server
// recovery states with their retry action, the server recovery and the
// no-live flow of the automatic groups, each provided to the screens, and
// the controller's connect and no-traffic hooks that feed them.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_recovery {
bridge::Future<void> serverRecoveryStep(StartupContext& c);
}  // namespace startup_recovery

}  // namespace vexo::app::shell
