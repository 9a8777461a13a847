/*
 * Keeps the process's firewall service in one slot, built on first use, which the getter reads and
 * the setter replaces.
 */
#include "platform/lan_firewall.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<LanFirewall>& lan_firewall_slot() {
  static ServiceSlot<LanFirewall> instance(make_platform_lan_firewall);
  return instance;
}
}  // namespace

std::shared_ptr<LanFirewall> lan_firewall() { return lan_firewall_slot().get(); }

void set_lan_firewall(std::shared_ptr<LanFirewall> service) { lan_firewall_slot().set(std::move(service)); }

}  // namespace vexo::platform
