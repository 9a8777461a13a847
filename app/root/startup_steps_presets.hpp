#pragma once
// Start-up's preset migrations (step 25): a presets list of their own and
// the lineup store, then the retirement of "Russia Default" and the
// clearing of the shipped direct DNS, each awaited and never failing.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

bridge::Future<void> presetMigrationsStep(StartupContext& context);

}  // namespace vexo::app::shell
