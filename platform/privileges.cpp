#include "platform/privileges.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {

ServiceSlot<Privileges>& slot() {
  static ServiceSlot<Privileges> instance(make_platform_privileges);
  return instance;
}

}  // namespace

std::shared_ptr<Privileges> privileges() { return slot().get(); }
void set_privileges(std::shared_ptr<Privileges> service) { slot().set(std::move(service)); }

}  // namespace vexo::platform
