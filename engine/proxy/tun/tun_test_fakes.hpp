#pragma once
// Test doubles of the platform services the TUN runner and its routes use
// (TUN adapters, the route table, the adapter list that shows an adapter
// only from a given look on), installed for the life of one TunFakes.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "platform/route_table.hpp"
#include "platform/tun_device.hpp"

namespace vexo::engine::proxy::tun::test_fakes {

class FakeAdapter final : public platform::TunAdapter {
 public:
  FakeAdapter(std::string name, std::uint32_t index) : name_(std::move(name)), index_(index) {
    // A real descriptor that a packet reader can wrap; nothing reads the
    // other end.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~FakeAdapter() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string& name() const override { return name_; }
  std::uint32_t index() const override { return index_; }
  int packet_fd() const override { return fds_[0]; }

 private:
  std::string name_;
  std::uint32_t index_;
  int fds_[2]{-1, -1};
};

class FakeTunDevices final : public platform::TunDevices {
 public:
  struct Open {
    platform::TunAdapterSettings settings;
    bool create = false;
  };
  std::expected<std::unique_ptr<platform::TunAdapter>, platform::SocketError> open(
      const platform::TunAdapterSettings& settings, bool create) override {
    std::lock_guard lock(mutex);
    opens.push_back(Open{settings, create});
    if (failure) return std::unexpected(*failure);
    return std::make_unique<FakeAdapter>(settings.name, 7);
  }
  std::mutex mutex;
  std::vector<Open> opens;
  std::optional<platform::SocketError> failure;
};

// Lists `adapters` from look number `visible_from` on (1 = the first);
// earlier looks list nothing, or fail with `early_failure` when set.
class LookCountingInterfaces final : public platform::NetworkInterfaces {
 public:
  std::expected<std::vector<platform::Adapter>, platform::SocketError> list_adapters() override {
    std::lock_guard lock(mutex);
    ++looks;
    if (looks >= visible_from) return adapters;
    if (early_failure) return std::unexpected(*early_failure);
    return std::vector<platform::Adapter>{};
  }
  std::expected<std::vector<platform::DefaultRoute>, platform::SocketError> default_routes() override {
    return std::vector<platform::DefaultRoute>{};
  }
  std::mutex mutex;
  std::vector<platform::Adapter> adapters;
  unsigned visible_from = 1;
  unsigned looks = 0;
  std::optional<platform::SocketError> early_failure;
};

class FakeRouteTable final : public platform::RouteTable {
 public:
  std::expected<std::vector<platform::RouteEntry>, platform::RouteError> list() override {
    std::lock_guard lock(mutex);
    return rows;
  }
  std::expected<void, platform::RouteError> add(const platform::RouteEntry& route) override {
    std::lock_guard lock(mutex);
    ++add_calls;
    if (fail_add_number == add_calls) {
      return std::unexpected(platform::RouteError{platform::RouteError::Kind::Other, {"no route for you", EINVAL}});
    }
    if (std::find(rows.begin(), rows.end(), route) != rows.end()) {
      return std::unexpected(platform::RouteError{platform::RouteError::Kind::AlreadyExists, {"File exists", EEXIST}});
    }
    rows.push_back(route);
    return {};
  }
  std::expected<void, platform::RouteError> remove(const platform::RouteEntry& route) override {
    std::lock_guard lock(mutex);
    removed.push_back(route);
    std::erase(rows, route);
    return {};
  }
  std::mutex mutex;
  std::vector<platform::RouteEntry> rows;
  std::vector<platform::RouteEntry> removed;
  unsigned add_calls = 0;
  // The add call (1 = the first) that fails; 0 for none.
  unsigned fail_add_number = 0;
};

// Installs fresh fakes (and a fresh adapter DNS record) and restores the
// platform's own services at the end.
struct TunFakes {
  TunFakes() {
    platform::set_tun_devices(devices);
    platform::set_network_interfaces(interfaces);
    platform::set_route_table(routes);
    platform::set_adapter_dns(dns);
  }
  ~TunFakes() {
    platform::set_tun_devices(nullptr);
    platform::set_network_interfaces(nullptr);
    platform::set_route_table(nullptr);
    platform::set_adapter_dns(nullptr);
  }
  TunFakes(const TunFakes&) = delete;
  TunFakes& operator=(const TunFakes&) = delete;

  std::shared_ptr<FakeTunDevices> devices = std::make_shared<FakeTunDevices>();
  std::shared_ptr<LookCountingInterfaces> interfaces = std::make_shared<LookCountingInterfaces>();
  std::shared_ptr<FakeRouteTable> routes = std::make_shared<FakeRouteTable>();
  std::shared_ptr<platform::AdapterDns> dns = platform::make_platform_adapter_dns();
};

// An adapter entry as the system would list the TUN adapter.
inline platform::Adapter tun_adapter(std::string name, bool with_v6) {
  platform::Adapter a;
  a.name = std::move(name);
  a.index = 7;
  a.addresses.push_back({platform::IpBytes::v4_of({198, 18, 0, 1})});
  if (with_v6) a.addresses.push_back({platform::IpBytes::v6_of({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  return a;
}

}  // namespace vexo::engine::proxy::tun::test_fakes
