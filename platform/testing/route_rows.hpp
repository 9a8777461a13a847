#pragma once
// Test support: the forwarding table as the platform's route service lists
// it now (in the calling thread's network namespace). Header-only.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/route_table.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::platform::testing {

// Every row; none when the table cannot be read.
inline std::vector<RouteEntry> current_routes() {
  auto rows = route_table()->list();
  return rows ? *rows : std::vector<RouteEntry>{};
}

// A row to `dest`/`prefix`, on `ifindex` when given.
inline bool has_route(const char* dest, std::uint8_t prefix, std::optional<std::uint32_t> ifindex = std::nullopt) {
  const auto rows = current_routes();
  return std::any_of(rows.begin(), rows.end(), [&](const RouteEntry& r) {
    return r.destination == ip_bytes(dest) && r.prefix == prefix && (!ifindex || r.ifindex == ifindex);
  });
}

}  // namespace vexo::platform::testing
