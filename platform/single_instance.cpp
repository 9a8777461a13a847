/*
 * Keeps the process-wide SingleInstance in one ServiceSlot, so that single_instance() builds the
 * platform's own on first use and set_single_instance() swaps it under the same mutex.
 */
#include "platform/single_instance.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<SingleInstance>& single_instance_slot() {
  static ServiceSlot<SingleInstance> instance(make_platform_single_instance);
  return instance;
}
}  // namespace

std::shared_ptr<SingleInstance> single_instance() { return single_instance_slot().get(); }

void set_single_instance(std::shared_ptr<SingleInstance> service) { single_instance_slot().set(std::move(service)); }

}  // namespace vexo::platform
