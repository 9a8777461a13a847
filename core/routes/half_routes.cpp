/*
 * Picks the IPv4 half routes out of a listed table, judges each by the interface it lies on, and
 * deletes those on a routing adapter or a vanished interface. The cleanup lists the table once and
 * walks the verdicts of list_half_routes, which point back into that list, so the rows must
 * outlive them. An interface that could not be identified is never taken for a vanished one,
 * because only the latter costs the route.
 */
#include "core/routes/half_routes.hpp"

#include <array>
#include <optional>
#include <string>

#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/routes/route_table.hpp"

namespace vexo::core::routes {
namespace {

constexpr log::Logger kLog("vexo_wg_core::routes");

bool is_half_route(const RouteEntry& route) {
  if (route.destination.v6 || route.prefix != 1) return false;
  auto v4 = route.destination.v4();
  return v4 == std::array<std::uint8_t, 4>{0, 0, 0, 0} || v4 == std::array<std::uint8_t, 4>{128, 0, 0, 0};
}

HalfRouteEntry judge_half_route(const RouteEntry& route) {
  if (!route.luid) return {&route, HalfRouteOwner::Unknown, std::nullopt, "route carries no interface LUID"};
  // Two layers: an error means the lookup failed (Unknown), a success without a value means no
  // such interface (Gone). Mixing them up would delete routes whenever the lookup fails.
  auto alias = alias_from_luid_if_present(*route.luid);
  if (!alias) return {&route, HalfRouteOwner::Unknown, std::nullopt, alias.error().text};
  if (!*alias) return {&route, HalfRouteOwner::Gone, std::nullopt, {}};
  // Worked out before the alias is moved into the result.
  bool ours = records::is_routing_adapter_alias(**alias);
  return {&route, ours ? HalfRouteOwner::Ours : HalfRouteOwner::Foreign, std::move(*alias), {}};
}

std::string ifindex_text(const RouteEntry& route) {
  return route.ifindex ? std::to_string(*route.ifindex) : std::string();
}

}  // namespace

// The entries hold pointers to the caller's rows; they dangle once those are destroyed or
// reallocated.
std::vector<HalfRouteEntry> list_half_routes(std::span<const RouteEntry> rows) {
  std::vector<HalfRouteEntry> out;
  for (const RouteEntry& route : rows) {
    if (is_half_route(route)) out.push_back(judge_half_route(route));
  }
  return out;
}

// No default label, so a compiler can warn when an owner is added. Unknown, and a value outside
// the enum, reach the last return.
std::string_view half_route_owner_name(HalfRouteOwner owner) {
  switch (owner) {
    case HalfRouteOwner::Ours:
      return "Ours";
    case HalfRouteOwner::Gone:
      return "Gone";
    case HalfRouteOwner::Foreign:
      return "Foreign";
    case HalfRouteOwner::Unknown:
      break;
  }
  return "Unknown";
}

// Routes on a live routing adapter go as well, so this has to run before a tunnel adds its own
// half routes.
void cleanup_orphan_half_routes() {
  auto table = RouteTable::open();
  if (!table) {
    kLog.debug("half-route cleanup: route table handle could not be opened; cleanup skipped",
               {{"error", route_error_text(table.error())}});
    return;
  }
  // Kept in a local for the whole loop, as each verdict points into it. It is a snapshot: removing
  // a route does not change it.
  auto rows = table->list();
  if (!rows) {
    kLog.debug("half-route cleanup: list failed; skipping", {{"error", route_error_text(rows.error())}});
    return;
  }
  unsigned removed = 0;
  for (HalfRouteEntry& verdict : list_half_routes(*rows)) {
    const RouteEntry& route = *verdict.route;
    const std::string destination = records::ip_address_text(route.destination);
    const unsigned prefix = route.prefix;
    switch (verdict.owner) {
      case HalfRouteOwner::Ours:
      case HalfRouteOwner::Gone:
        // A failed delete is logged and the loop goes on, so one stubborn route does not keep the
        // others.
        if (auto done = table->remove(route); done) {
          ++removed;
          kLog.info("half-route cleanup: removed stale orphan", {{"destination", destination},
                                                                 {"prefix", prefix},
                                                                 {"ifindex", ifindex_text(route)},
                                                                 {"alias", verdict.alias.value_or("")},
                                                                 {"owner", half_route_owner_name(verdict.owner)}});
        } else {
          kLog.debug("half-route cleanup: delete failed (may already be gone)",
                     {{"destination", destination},
                      {"prefix", prefix},
                      {"ifindex", ifindex_text(route)},
                      {"error", route_error_text(done.error())}});
        }
        break;
      case HalfRouteOwner::Foreign:
        kLog.info("half-route cleanup: left another adapter's half-route alone",
                  {{"destination", destination},
                   {"prefix", prefix},
                   {"ifindex", ifindex_text(route)},
                   {"alias", verdict.alias.value_or("")}});
        break;
      case HalfRouteOwner::Unknown:
        kLog.debug("half-route cleanup: interface not identified; left alone",
                   {{"destination", destination}, {"prefix", prefix}, {"error", verdict.error}});
        break;
    }
  }
  if (removed == 0) kLog.debug("half-route cleanup: no orphans found");
}

}  // namespace vexo::core::routes
