#pragma once
// The process's network state as the adapter sees it: what the outbound
// pin's route watch and the reach checks report, turned into network-change
// reports to the engine (pooled connections retired, the automatic group
// re-probes, corporate connections re-dial).

#include <cstdint>
#include <optional>

namespace vexo::core::clash_adapter {

// From the route watch: records the identity (0: no network) and reports
// it; a restart-type change first resets the server-recovery timers.
void network_changed(std::uint64_t identity, bool restart);

// Logs, retires the pooled connections for the identity, publishes a
// restart-type identity on the network-change notifier and tells the
// corporate connections.
void report_network_change(std::uint64_t identity, bool restart);

}  // namespace vexo::core::clash_adapter
