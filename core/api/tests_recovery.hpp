#pragma once
// The pacing record of the UI's automatic server recovery: one key (the
// server or subscription under repair) at a time, held in memory only.
// The API functions recovery_* read and change it.

#include <chrono>
#include <functional>

namespace vexo::core::api {

using RecoveryClock = std::function<std::chrono::steady_clock::time_point()>;

// Replaces the monotonic clock the rules read (tests); an empty function
// restores the steady clock.
void set_recovery_clock(RecoveryClock clock);

// Clears the record's instants and counts, keeping its key: the recovery
// rules start afresh. The adapter calls it when the tunnel answers again
// and before a restart-type network change.
void reset_recovery_timers();

}  // namespace vexo::core::api
