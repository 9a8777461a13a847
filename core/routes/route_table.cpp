/*
 * Wraps the platform's route service and finds the interface names behind its rows. list fills in
 * a missing LUID from the interface index, and the lookups turn that LUID back into an index and
 * search the adapters for it. alias_of_luid is the base of the other lookups and keeps "no such
 * interface" apart from "could not ask"; default_route_alias joins both halves, choosing a row
 * first and naming its interface afterwards.
 */
#include "core/routes/route_table.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/records/adapter_support.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::core::routes {

std::string route_error_text(const RouteError& error) {
  return fmt::format("{} (code {})", error.error.text, error.error.code);
}

std::expected<RouteTable, RouteError> RouteTable::open() {
  auto service = platform::route_table();
  if (!service) return std::unexpected(RouteError{RouteError::Kind::Other, {"no route service", 0}});
  return RouteTable(std::move(service));
}

std::expected<std::vector<RouteEntry>, RouteError> RouteTable::list() const {
  auto rows = service_->list();
  if (!rows) return rows;
  // A platform without interface LUIDs identifies interfaces by index.
  for (RouteEntry& row : *rows) {
    // A LUID the platform gave is kept. A row with neither stays without one, and callers treat it
    // as unidentified.
    if (!row.luid && row.ifindex) row.luid = *row.ifindex;
  }
  return rows;
}

std::expected<void, RouteError> RouteTable::add(const RouteEntry& route) const { return service_->add(route); }

std::expected<void, RouteError> RouteTable::remove(const RouteEntry& route) const { return service_->remove(route); }

std::optional<std::uint32_t> interface_index_of_luid(std::uint64_t luid) {
  // Larger values must be refused, not cut down: 2^32 + 7 cast to 32 bits would be 7 and name some
  // other interface.
  if (luid == 0 || luid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(luid);
}

std::expected<std::optional<std::string>, AliasOfLuidError> alias_of_luid(std::uint64_t luid) {
  auto index = interface_index_of_luid(luid);
  // An identifier that cannot be an index is answered without listing the adapters, so it gives
  // none even while that listing fails.
  if (!index) return std::optional<std::string>();
  auto adapters = platform::network_interfaces()->list_adapters();
  if (!adapters) {
    return std::unexpected(AliasOfLuidError{static_cast<std::uint32_t>(adapters.error().code), adapters.error().text});
  }
  for (auto& adapter : *adapters) {
    if (adapter.index == *index) return std::optional<std::string>(std::move(adapter.name));
  }
  return std::optional<std::string>();
}

std::expected<std::string, AliasOfLuidError> alias_from_luid(std::uint64_t luid) {
  auto alias = alias_of_luid(luid);
  if (!alias) return std::unexpected(std::move(alias.error()));
  // Here a missing interface becomes an error, for callers that cannot go on without a name.
  if (!*alias)
    return std::unexpected(AliasOfLuidError{kInterfaceNotFound, fmt::format("no interface with LUID {}", luid)});
  return std::move(**alias);
}

std::expected<std::uint32_t, AliasOfLuidError> index_from_luid(std::uint64_t luid) {
  // The name is not used; the lookup proves that the interface exists. It succeeds only when the
  // LUID converts to an index, so the dereference below always has a value.
  auto alias = alias_from_luid(luid);
  if (!alias) return std::unexpected(std::move(alias.error()));
  return *interface_index_of_luid(luid);
}

std::expected<std::string, std::string> default_route_alias() {
  auto table = RouteTable::open();
  if (!table) return std::unexpected(route_error_text(table.error()));
  auto rows = table->list();
  if (!rows) return std::unexpected(route_error_text(rows.error()));
  constexpr std::array<std::uint8_t, 4> kAnyV4{0, 0, 0, 0};
  // Points into rows, which therefore stays alive until the alias is found.
  const RouteEntry* best = nullptr;
  for (const RouteEntry& row : *rows) {
    if (row.destination.v6 || row.prefix != 0 || row.destination.v4() != kAnyV4) continue;
    // Compared with the zero address of the gateway's own family.
    if (!row.gateway || *row.gateway == IpBytes{row.gateway->v6, {}}) continue;  // on-link
    if (!row.luid) continue;
    // Strictly smaller: on equal metrics the earlier row stays.
    if (!best || row.metric.value_or(0) < best->metric.value_or(0)) best = &row;
  }
  if (!best) return std::unexpected(std::string("no IPv4 default route with NextHop found"));
  // The row is already chosen: if its interface is gone, the call fails and does not fall back to
  // the next best route.
  auto alias = alias_from_luid(*best->luid);
  if (!alias) return std::unexpected(std::move(alias.error().text));
  return std::move(*alias);
}

bool route_on_routing_adapter(const RouteEntry& route) {
  if (!route.luid) return false;
  auto alias = alias_of_luid(*route.luid);
  // A failed lookup and a missing interface both count as "not ours".
  return alias && *alias && records::is_routing_adapter_alias(**alias);
}

}  // namespace vexo::core::routes
