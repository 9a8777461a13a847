/*
 * Keeps routes and adapter DNS servers in memory, each double behind its own mutex. Route requests
 * are logged first, then meet the set failure, and only then touch the rows, so the logs show what
 * was asked and the rows what took effect. DNS servers are stored under the pair of interface
 * index and family.
 */
#include "platform/fake/fake_route_table.hpp"

#include <algorithm>
#include <cerrno>

namespace vexo::platform {

std::expected<std::vector<RouteEntry>, RouteError> FakeRouteTable::list() {
  std::lock_guard lock(mutex_);
  if (list_failure_) return std::unexpected(*list_failure_);
  return rows_;
}

std::expected<void, RouteError> FakeRouteTable::add(const RouteEntry& route) {
  std::lock_guard lock(mutex_);
  added_.push_back(route);
  // A set failure comes before the duplicate check, so it hides an AlreadyExists.
  if (add_failure_) return std::unexpected(*add_failure_);
  // If a row differs from the request only in its metric, the add is refused and the old metric
  // stays.
  bool exists = std::any_of(rows_.begin(), rows_.end(), [&](const RouteEntry& row) {
    return row.destination == route.destination && row.prefix == route.prefix && row.ifindex == route.ifindex &&
           row.gateway == route.gateway;
  });
  if (exists) return std::unexpected(RouteError{RouteError::Kind::AlreadyExists, SocketError{"File exists", EEXIST}});
  rows_.push_back(route);
  return {};
}

std::expected<void, RouteError> FakeRouteTable::remove(const RouteEntry& route) {
  std::lock_guard lock(mutex_);
  removed_.push_back(route);
  if (remove_failure_) return std::unexpected(*remove_failure_);
  // Takes the first match, so one call removes at most one row. With the same destination and
  // prefix on interfaces 3 and 7, in that order, a request without interface or gateway removes
  // the row on 3; one naming 7 removes the other.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const RouteEntry& row) {
    return row.destination == route.destination && row.prefix == route.prefix &&
           (!route.ifindex || row.ifindex == route.ifindex) && (!route.gateway || row.gateway == route.gateway);
  });
  // Must come before the erase, which is undefined for the end iterator.
  if (it == rows_.end())
    return std::unexpected(RouteError{RouteError::Kind::NotFound, SocketError{"No such process", ESRCH}});
  rows_.erase(it);
  return {};
}

void FakeRouteTable::set_rows(std::vector<RouteEntry> rows) {
  std::lock_guard lock(mutex_);
  // Replaces the rows as given, without a duplicate check, and leaves the logs of adds and removes
  // alone.
  rows_ = std::move(rows);
}

std::vector<RouteEntry> FakeRouteTable::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

std::vector<RouteEntry> FakeRouteTable::added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::vector<RouteEntry> FakeRouteTable::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

void FakeRouteTable::fail_list_with(std::optional<RouteError> error) {
  std::lock_guard lock(mutex_);
  list_failure_ = std::move(error);
}

void FakeRouteTable::fail_add_with(std::optional<RouteError> error) {
  std::lock_guard lock(mutex_);
  add_failure_ = std::move(error);
}

void FakeRouteTable::fail_remove_with(std::optional<RouteError> error) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::move(error);
}

std::expected<void, SocketError> FakeAdapterDns::set_servers(std::uint32_t ifindex, bool v6,
                                                             std::vector<IpBytes> servers) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failure_) return std::unexpected(*failure_);
  // Replaces the whole list for this interface and family; the other family's entry is untouched.
  servers_[{ifindex, v6}] = std::move(servers);
  return {};
}

std::vector<IpBytes> FakeAdapterDns::servers(std::uint32_t ifindex, bool v6) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find({ifindex, v6});
  // An interface never set and one set to an empty list look the same here: both give an empty
  // vector.
  return it == servers_.end() ? std::vector<IpBytes>{} : it->second;
}

std::expected<void, SocketError> FakeAdapterDns::revert(std::uint32_t ifindex) {
  std::lock_guard lock(mutex_);
  reverted_.push_back(ifindex);
  // Drops both families at once. Reverting an interface without servers succeeds as well, and the
  // failure set by fail_with is not consulted.
  servers_.erase({ifindex, false});
  servers_.erase({ifindex, true});
  return {};
}

std::vector<std::uint32_t> FakeAdapterDns::reverted() const {
  std::lock_guard lock(mutex_);
  return reverted_;
}

void FakeAdapterDns::fail_with(std::optional<SocketError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::size_t FakeAdapterDns::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace vexo::platform
