#pragma once
// The engine's record of network changes: a counter raised on every change
// of the device's network, and whether the device has a network at all.
// Pooled and cached connections compare the counter with the one they were
// made under; groups use both to tell a member's fault from the device's.
//
// Process-wide, behind one lock; made on first use.

#include <cstdint>
#include <functional>

namespace vexo::engine::stream {

// The network-change counter: 1 while no change was reported, 2 after the
// first change, and so on (so the first change already gives a new value).
std::uint64_t network_epoch();
// True when the last reported network identity is 0 (no network); false
// before any report.
bool network_is_down();
// A new network identity (0: the device has no network). The counter rises
// by one when it differs from the previous identity; a repeated identity
// changes nothing.
void report_network_change(std::uint64_t id);

// Told of every change (identity, new counter value), outside the record's
// lock, in the order of registration. The HTTP/2 pool registry is one: it
// retires the pooled connections of older counters and writes the change's
// line. While nobody listens the change's line is written here.
using NetworkChangeObserver = std::function<void(std::uint64_t id, std::uint64_t epoch)>;
// Kept for the rest of the process.
void add_network_change_observer(NetworkChangeObserver observer);

}  // namespace vexo::engine::stream
