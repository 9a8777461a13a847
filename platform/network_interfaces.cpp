#include "platform/network_interfaces.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<NetworkInterfaces>& slot() {
  static ServiceSlot<NetworkInterfaces> instance(make_platform_network_interfaces);
  return instance;
}
}  // namespace

std::shared_ptr<NetworkInterfaces> network_interfaces() { return slot().get(); }

void set_network_interfaces(std::shared_ptr<NetworkInterfaces> service) { slot().set(std::move(service)); }

}  // namespace vexo::platform
