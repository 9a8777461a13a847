#pragma once
// The engine's record of network changes: a counter raised on every change
// of the device's network, and whether the device has a network at all.
// Pooled and cached connections compare the counter with the one they were
// made under; groups use both to tell a member's fault from the device's.
//
// Process-wide, behind one lock; made on first use.

#include <cstdint>

namespace vexo::engine::stream {

// The network-change counter; 1 while no change was reported.
std::uint64_t network_epoch();
// True when the last reported network identity is 0 (no network); false
// before any report.
bool network_is_down();
// A new network identity (0: the device has no network). The counter rises
// by one when it differs from the previous identity.
void report_network_change(std::uint64_t id);

}  // namespace vexo::engine::stream
