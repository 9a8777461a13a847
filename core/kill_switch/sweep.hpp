#pragma once
// The kill switch's start-up sweep: removes what the kill switch of an
// earlier run left installed for good, so that no leftover keeps the
// machine blocked. Filters of a live session (this process's own kill
// switch, or another running instance's) are counted and left alone.

#include <cstdint>
#include <expected>

#include "core/records/wg_error.hpp"

namespace vexo::core::kill_switch {

struct SweepCounts {
  std::uint32_t deleted = 0;  // leftover filters deleted
  std::uint32_t live = 0;     // filters of live sessions, left as they are
  bool operator==(const SweepCounts&) const = default;
};

// Logs "kill switch startup sweep" with both counts. Fails only when the
// session or a listing fails: "kill switch unavailable: sweep: <cause>".
std::expected<SweepCounts, records::WgError> sweep();

}  // namespace vexo::core::kill_switch
