/*
 * Holds one process-wide TUN service slot, given the platform's factory on first use, which the
 * getter reads and the setter replaces.
 */
#include "platform/tun_device.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<TunDevices>& tun_device_slot() {
  static ServiceSlot<TunDevices> instance(make_platform_tun_devices);
  return instance;
}
}  // namespace

std::shared_ptr<TunDevices> tun_devices() { return tun_device_slot().get(); }

void set_tun_devices(std::shared_ptr<TunDevices> service) { tun_device_slot().set(std::move(service)); }

}  // namespace vexo::platform
