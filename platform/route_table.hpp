#pragma once
// The system's IP forwarding table: list, add and delete rows. Linux speaks
// rtnetlink to the main table; Windows would use IP Helper's forward table.
//
// A row whose next hop is one of its interface's own addresses means
// "on-link" (that is how Windows writes a route onto a TUN adapter); Linux
// refuses a local gateway, so such a row becomes a device route without one.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace vexo::platform {

struct RouteEntry {
  IpBytes destination;
  std::uint8_t prefix = 0;
  // The next hop; when listing, present for every IPv4 or IPv6 row, the
  // unspecified address for an on-link one.
  std::optional<IpBytes> gateway = std::nullopt;
  std::optional<std::uint32_t> ifindex = std::nullopt;
  std::optional<std::uint32_t> metric = std::nullopt;
  // Windows' interface LUID; none on Linux.
  std::optional<std::uint64_t> luid = std::nullopt;
  bool operator==(const RouteEntry&) const = default;
};

struct RouteError {
  enum class Kind : std::uint8_t { Other, AlreadyExists, NotFound };
  Kind kind = Kind::Other;
  SocketError error;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Every row of both families, in the system's order.
  virtual std::expected<std::vector<RouteEntry>, RouteError> list() = 0;
  virtual std::expected<void, RouteError> add(const RouteEntry& route) = 0;
  virtual std::expected<void, RouteError> remove(const RouteEntry& route) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<RouteTable> route_table();
// Replaces the service (tests); nullptr restores the platform's own.
void set_route_table(std::shared_ptr<RouteTable> service);
std::shared_ptr<RouteTable> make_platform_route_table();

// The name servers an adapter hands the system's resolver. Windows sets them
// on the adapter. Linux gives them to systemd-resolved over D-Bus as the
// link's servers with the route-only domain "~." (so every name goes to
// them), or to resolvconf where resolved is not running, chosen on each
// first set for an adapter; what was set is kept in a ledger file, so that
// the next start takes back what a killed process left.
class AdapterDns {
 public:
  virtual ~AdapterDns() = default;
  virtual std::expected<void, SocketError> set_servers(std::uint32_t ifindex, bool v6,
                                                       std::vector<IpBytes> servers) = 0;
  // What was last set for that interface and family.
  virtual std::vector<IpBytes> servers(std::uint32_t ifindex, bool v6) const = 0;
  // Takes back what this process set for the interface (both families);
  // success when nothing was set.
  virtual std::expected<void, SocketError> revert(std::uint32_t ifindex) = 0;
  // Takes back what a process that is gone left set; failures are logged.
  virtual void revert_left_over() {}
};

std::shared_ptr<AdapterDns> adapter_dns();
void set_adapter_dns(std::shared_ptr<AdapterDns> service);
std::shared_ptr<AdapterDns> make_platform_adapter_dns();

}  // namespace vexo::platform
