#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/route_table.hpp"

namespace vexo::platform {
namespace {

RouteError unavailable() { return RouteError{RouteError::Kind::Other, SocketError{"routes are not available yet", ENOSYS}}; }

class LinuxRouteTable final : public RouteTable {
 public:
  std::expected<std::vector<RouteEntry>, RouteError> list() override { return std::unexpected(unavailable()); }
  std::expected<void, RouteError> add(const RouteEntry&) override { return std::unexpected(unavailable()); }
  std::expected<void, RouteError> remove(const RouteEntry&) override { return std::unexpected(unavailable()); }
};

class RecordedAdapterDns final : public AdapterDns {
 public:
  std::expected<void, SocketError> set_servers(std::uint32_t ifindex, bool v6, std::vector<IpBytes> servers) override {
    std::lock_guard lock(mutex_);
    servers_[{ifindex, v6}] = std::move(servers);
    return {};
  }
  std::vector<IpBytes> servers(std::uint32_t ifindex, bool v6) const override {
    std::lock_guard lock(mutex_);
    auto it = servers_.find({ifindex, v6});
    return it == servers_.end() ? std::vector<IpBytes>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint32_t, bool>, std::vector<IpBytes>> servers_;
};

}  // namespace

std::shared_ptr<RouteTable> make_platform_route_table() { return std::make_shared<LinuxRouteTable>(); }
std::shared_ptr<AdapterDns> make_platform_adapter_dns() { return std::make_shared<RecordedAdapterDns>(); }

}  // namespace vexo::platform
