#include "platform/privileges.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {

ServiceSlot<Privileges>& privileges_slot() {
  static ServiceSlot<Privileges> instance(make_platform_privileges);
  return instance;
}

}  // namespace

std::shared_ptr<Privileges> privileges() { return privileges_slot().get(); }
void set_privileges(std::shared_ptr<Privileges> service) { privileges_slot().set(std::move(service)); }

}  // namespace vexo::platform
