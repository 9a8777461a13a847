#pragma once
// The provider tree's entries whose models are made when a screen first asks
// for them, through callbacks over the start-up context: the direct-DNS
// status factory of the network settings (one watcher per visit), the
// balancer members of standalone engine tunnels and the tunnel page's
// connection test.

namespace vexo::app::shell {

struct StartupContext;

namespace startup_on_demand {

// Puts the factories into the tree; what they read of the context is read
// when a screen creates its model.
void provideOnDemandModels(StartupContext& c);

}  // namespace startup_on_demand
}  // namespace vexo::app::shell
