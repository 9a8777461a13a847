#include "platform/network_interfaces.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<NetworkInterfaces>& network_interfaces_slot() {
  static ServiceSlot<NetworkInterfaces> instance(make_platform_network_interfaces);
  return instance;
}
}  // namespace

std::shared_ptr<NetworkInterfaces> network_interfaces() { return network_interfaces_slot().get(); }

void set_network_interfaces(std::shared_ptr<NetworkInterfaces> service) {
  network_interfaces_slot().set(std::move(service));
}

}  // namespace vexo::platform
