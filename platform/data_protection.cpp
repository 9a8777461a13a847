#include "platform/data_protection.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<DataProtection>& data_protection_slot() {
  static ServiceSlot<DataProtection> instance(make_platform_data_protection);
  return instance;
}
}  // namespace

// The slot keeps the service alive until it is replaced.
DataProtection& data_protection() { return *data_protection_slot().get(); }

void set_data_protection(std::shared_ptr<DataProtection> service) { data_protection_slot().set(std::move(service)); }

}  // namespace vexo::platform
