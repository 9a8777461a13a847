#pragma once
// Start-up of the routing side: step 12 (the routing issues model), step 14
// (the start-up work the geo-fetch scheduler tracks), step 32 (the
// scheduler, once its saved holds were read), step 33 (its triggers, which
// run the first pass) and step 34 (the controller's routing hooks, and the
// presets list the screens share, with the hooks run after a preset was
// stored or deleted), both over the scheduler. Models are provided to the
// screens; a hook whose service is missing is skipped.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_routing {
bridge::Future<void> routingIssuesStep(StartupContext& c);
bridge::Future<void> geoStartupWorkStep(StartupContext& c);
bridge::Future<void> geoFetchSchedulerStep(StartupContext& c);
bridge::Future<void> geoFetchTriggerStep(StartupContext& c);
bridge::Future<void> routingHooksStep(StartupContext& c);
}  // namespace startup_routing

}  // namespace vexo::app::shell
