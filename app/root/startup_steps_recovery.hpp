#pragma once
// Start-up of the automatic server recovery (step 31): the per-server
// recovery statuses with their recover-now action, the server-change
// reconnector of plain servers and the recovery of automatic entries, each
// provided to the screens, and the controller's connect and server-trouble
// hooks that feed them.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_recovery {
bridge::Future<void> serverRecoveryStep(StartupContext& c);
}  // namespace startup_recovery

}  // namespace vexo::app::shell
