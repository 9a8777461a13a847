#pragma once
// The forwarding table as the adapter's route housekeeping uses it: a
// handle over the platform's route service whose rows always name their
// interface's identifier, and the interface aliases behind those
// identifiers. On Linux the identifier is the interface index and the
// alias is the interface name (as platform::InterfaceAliases answers).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/route_table.hpp"

namespace vexo::core::routes {

using platform::IpBytes;
using platform::RouteEntry;
using platform::RouteError;

// "<the system's text> (code <n>)", for the `error` fields of log lines.
std::string route_error_text(const RouteError& error);

class RouteTable {
 public:
  // A handle over the process's route service.
  static std::expected<RouteTable, RouteError> open();
  explicit RouteTable(std::shared_ptr<platform::RouteTable> service) : service_(std::move(service)) {}

  // Every row of both families in the system's order; each row that names
  // an interface carries its identifier in `luid`.
  std::expected<std::vector<RouteEntry>, RouteError> list() const;
  // An existing row answers RouteError::Kind::AlreadyExists.
  std::expected<void, RouteError> add(const RouteEntry& route) const;
  std::expected<void, RouteError> remove(const RouteEntry& route) const;

 private:
  std::shared_ptr<platform::RouteTable> service_;
};

// A failed alias lookup other than "no such interface".
struct AliasOfLuidError {
  std::uint32_t status = 0;  // the system's error code
  std::string text;
};

// The alias of the interface with that identifier; none when no interface
// has it.
std::expected<std::optional<std::string>, AliasOfLuidError> alias_of_luid(std::uint64_t luid);

// The status of a lookup of an interface that does not exist (Windows'
// ERROR_FILE_NOT_FOUND; ENOENT has the same number).
inline constexpr std::uint32_t kInterfaceNotFound = 2;

// The alias of the interface with that identifier; one that does not exist
// fails with kInterfaceNotFound.
std::expected<std::string, AliasOfLuidError> alias_from_luid(std::uint64_t luid);

// The same, with none for an interface that does not exist (one just
// removed, say); other failures are passed on.
inline std::expected<std::optional<std::string>, AliasOfLuidError> alias_from_luid_if_present(std::uint64_t luid) {
  return alias_of_luid(luid);
}

// The interface index behind an identifier; none when it names none.
std::optional<std::uint32_t> interface_index_of_luid(std::uint64_t luid);

// The same for an interface that exists; one that does not fails with
// kInterfaceNotFound.
std::expected<std::uint32_t, AliasOfLuidError> index_from_luid(std::uint64_t luid);

// The alias of the adapter of the best IPv4 default route: of the rows
// 0.0.0.0/0 with an interface and a next hop other than 0.0.0.0, the one
// with the smallest metric, the earlier row on equal metrics. Fails with
// "no IPv4 default route with NextHop found", or with the table's or the
// alias lookup's error text.
std::expected<std::string, std::string> default_route_alias();

// Whether the route lies on one of this program's routing adapters: false
// without an identifier, when the alias lookup fails or finds nothing.
bool route_on_routing_adapter(const RouteEntry& route);

}  // namespace vexo::core::routes
