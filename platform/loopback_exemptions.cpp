/*
 * Keeps the process-wide loopback-exemption service in one slot, from which callers fetch it and
 * into which tests put their own.
 */
#include "platform/loopback_exemptions.hpp"

#include <utility>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
// Set up on first use, so it does not depend on the initialisation order of other globals.
ServiceSlot<LoopbackExemptions>& loopback_exemptions_slot() {
  static ServiceSlot<LoopbackExemptions> instance(make_platform_loopback_exemptions);
  return instance;
}
}  // namespace

std::shared_ptr<LoopbackExemptions> loopback_exemptions() { return loopback_exemptions_slot().get(); }
void set_loopback_exemptions(std::shared_ptr<LoopbackExemptions> service) {
  loopback_exemptions_slot().set(std::move(service));
}

}  // namespace vexo::platform
