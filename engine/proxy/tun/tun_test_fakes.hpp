#pragma once
// The platform's test doubles as the TUN runner's tests install them, plus
// an adapter list that shows its adapters only from a given look on (an
// adapter the system lists late) and counts the looks.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fake/fake_route_table.hpp"
#include "platform/fake/fake_tun_devices.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::engine::proxy::tun::test_fakes {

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

// Installs fresh doubles and restores the platform's own services at the end.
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

  std::shared_ptr<platform::FakeTunDevices> devices = std::make_shared<platform::FakeTunDevices>();
  std::shared_ptr<LookCountingInterfaces> interfaces = std::make_shared<LookCountingInterfaces>();
  std::shared_ptr<platform::FakeRouteTable> routes = std::make_shared<platform::FakeRouteTable>();
  std::shared_ptr<platform::FakeAdapterDns> dns = std::make_shared<platform::FakeAdapterDns>();
};

// The TUN adapter as the system would list it (index 7).
inline platform::Adapter tun_adapter(std::string name, bool with_v6) {
  platform::Adapter a;
  a.name = std::move(name);
  a.index = 7;
  a.addresses.push_back({platform::IpBytes::v4_of({198, 18, 0, 1})});
  if (with_v6) a.addresses.push_back({platform::IpBytes::v6_of({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  return a;
}

}  // namespace vexo::engine::proxy::tun::test_fakes
