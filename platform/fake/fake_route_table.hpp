#pragma once
// Test doubles of the route table and of the adapter DNS settings: rows and
// servers kept in memory, with failures on demand.

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/route_table.hpp"

namespace vexo::platform {

// A row is the same row as another when destination, prefix, interface and
// next hop are equal (the metric does not count): adding it again gives
// AlreadyExists. Removing matches destination and prefix, and interface and
// next hop where the request gives them; nothing matching gives NotFound.
class FakeRouteTable final : public RouteTable {
 public:
  std::expected<std::vector<RouteEntry>, RouteError> list() override;
  std::expected<void, RouteError> add(const RouteEntry& route) override;
  std::expected<void, RouteError> remove(const RouteEntry& route) override;

  void set_rows(std::vector<RouteEntry> rows);
  std::vector<RouteEntry> rows() const;
  // Every add and remove asked for, in order, failed ones included.
  std::vector<RouteEntry> added() const;
  std::vector<RouteEntry> removed() const;
  // While set, the operation fails with it.
  void fail_list_with(std::optional<RouteError> error);
  void fail_add_with(std::optional<RouteError> error);
  void fail_remove_with(std::optional<RouteError> error);

 private:
  mutable std::mutex mutex_;
  std::vector<RouteEntry> rows_, added_, removed_;
  std::optional<RouteError> list_failure_, add_failure_, remove_failure_;
};

class FakeAdapterDns final : public AdapterDns {
 public:
  std::expected<void, SocketError> set_servers(std::uint32_t ifindex, bool v6, std::vector<IpBytes> servers) override;
  std::vector<IpBytes> servers(std::uint32_t ifindex, bool v6) const override;
  std::expected<void, SocketError> revert(std::uint32_t ifindex) override;
  // The interfaces reverted, in order.
  std::vector<std::uint32_t> reverted() const;
  // While set, set_servers fails with it and records nothing.
  void fail_with(std::optional<SocketError> error);
  // Number of set_servers calls, failed ones included.
  std::size_t calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint32_t, bool>, std::vector<IpBytes>> servers_;
  std::optional<SocketError> failure_;
  std::size_t calls_ = 0;
  std::vector<std::uint32_t> reverted_;
};

}  // namespace vexo::platform
