/*
 * Keeps the process's proxy settings service in one slot, built on first use; the getter and the
 * setter share it, so a replacement reaches later callers.
 */
#include "platform/internet_settings.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {

ServiceSlot<InternetSettings>& internet_settings_slot() {
  static ServiceSlot<InternetSettings> instance(make_platform_internet_settings);
  return instance;
}

}  // namespace

std::shared_ptr<InternetSettings> internet_settings() { return internet_settings_slot().get(); }
void set_internet_settings(std::shared_ptr<InternetSettings> service) {
  internet_settings_slot().set(std::move(service));
}

}  // namespace vexo::platform
