/*
 * Holds the process-wide rights service in one slot and the default wording for a failed elevated
 * start.
 */
#include "platform/privileges.hpp"

#include <string>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {

// Built on the first call, so even a static initialiser elsewhere can ask for it.
ServiceSlot<Privileges>& privileges_slot() {
  static ServiceSlot<Privileges> instance(make_platform_privileges);
  return instance;
}

}  // namespace

std::string Privileges::start_failure_text(int result) {
  return "ShellExecuteW returned " + std::to_string(result) + "; UAC may have been declined";
}

std::shared_ptr<Privileges> privileges() { return privileges_slot().get(); }
void set_privileges(std::shared_ptr<Privileges> service) { privileges_slot().set(std::move(service)); }

}  // namespace vexo::platform
