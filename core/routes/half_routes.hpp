#pragma once
// The half routes 0.0.0.0/1 and 128.0.0.0/1 that earlier runs left behind:
// each tunnel start removes those on a routing adapter or on an interface
// that no longer exists, and leaves every other adapter's alone.

#include <cstdint>
#include <string_view>

namespace vexo::core::routes {

// The verdict on one half route; the names are what the log shows.
enum class HalfRouteOwner : std::uint8_t { Ours, Gone, Foreign, Unknown };

// "Ours", "Gone", "Foreign", "Unknown".
std::string_view half_route_owner_name(HalfRouteOwner owner);

// Deletes the IPv4 half routes on routing adapters and on vanished
// interfaces. Never fails: every failure is logged and skipped.
void cleanup_orphan_half_routes();

}  // namespace vexo::core::routes
