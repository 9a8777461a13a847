#include "core/routes/route_table.hpp"

#include <fmt/format.h>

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
    if (!row.luid && row.ifindex) row.luid = *row.ifindex;
  }
  return rows;
}

std::expected<void, RouteError> RouteTable::add(const RouteEntry& route) const { return service_->add(route); }

std::expected<void, RouteError> RouteTable::remove(const RouteEntry& route) const { return service_->remove(route); }

std::optional<std::uint32_t> interface_index_of_luid(std::uint64_t luid) {
  if (luid == 0 || luid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(luid);
}

std::expected<std::optional<std::string>, AliasOfLuidError> alias_of_luid(std::uint64_t luid) {
  auto index = interface_index_of_luid(luid);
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

std::expected<std::string, std::string> default_route_alias() {
  auto table = RouteTable::open();
  if (!table) return std::unexpected(route_error_text(table.error()));
  auto rows = table->list();
  if (!rows) return std::unexpected(route_error_text(rows.error()));
  for (const RouteEntry& row : *rows) {
    if (row.destination.v6 || row.prefix != 0 || !row.gateway) continue;
    if (*row.gateway == IpBytes{row.gateway->v6, {}}) continue;
    if (!row.luid) continue;
    auto alias = alias_of_luid(*row.luid);
    if (!alias) return std::unexpected(alias.error().text);
    if (!*alias) return std::unexpected(fmt::format("no interface for the default route's LUID {}", *row.luid));
    return std::move(**alias);
  }
  return std::unexpected(std::string("no IPv4 default route with NextHop found"));
}

bool route_on_routing_adapter(const RouteEntry& route) {
  if (!route.luid) return false;
  auto alias = alias_of_luid(*route.luid);
  return alias && *alias && records::is_routing_adapter_alias(**alias);
}

}  // namespace vexo::core::routes
