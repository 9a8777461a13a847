#pragma once
// Start-up of the routing side: step 12 (the routing issues model) and step
// 34 (the controller's routing hooks, and the presets list the screens
// share, with the hooks run after a preset was stored or deleted). Each is
// provided to the screens. The geo-fetch scheduler's parts stay empty until
// it exists; the hooks skip what is missing.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_routing {
bridge::Future<void> routingIssuesStep(StartupContext& c);
bridge::Future<void> routingHooksStep(StartupContext& c);
}  // namespace startup_routing

}  // namespace vexo::app::shell
