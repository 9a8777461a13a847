#pragma once
// The half routes 0.0.0.0/1 and 128.0.0.0/1 that earlier runs left behind:
// each tunnel start removes those on a routing adapter or on an interface
// that no longer exists, and leaves every other adapter's alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/route_table.hpp"

namespace vexo::core::routes {

// The verdict on one half route; the names are what the log shows.
enum class HalfRouteOwner : std::uint8_t { Ours, Gone, Foreign, Unknown };

// "Ours", "Gone", "Foreign", "Unknown".
std::string_view half_route_owner_name(HalfRouteOwner owner);

// One half route of a listed table and what its interface is.
struct HalfRouteEntry {
  const platform::RouteEntry* route = nullptr;  // into the rows given
  HalfRouteOwner owner = HalfRouteOwner::Unknown;
  std::optional<std::string> alias;  // Ours and Foreign
  std::string error;                 // why it is Unknown
};

// The rows 0.0.0.0/1 and 128.0.0.0/1, in the rows' order, each with its
// owner: Ours on a routing adapter, Gone when no interface has its LUID any
// more, Foreign on another adapter, Unknown without a LUID ("route carries
// no interface LUID") or when the alias lookup fails. Every other row (all
// IPv6 ones too) is passed over; a failed lookup never stops the listing.
std::vector<HalfRouteEntry> list_half_routes(std::span<const platform::RouteEntry> rows);

// Deletes the IPv4 half routes on routing adapters and on vanished
// interfaces. Never fails: every failure is logged and skipped.
void cleanup_orphan_half_routes();

}  // namespace vexo::core::routes
