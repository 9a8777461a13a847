#include "platform/data_protection.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<DataProtection>& slot() {
  static ServiceSlot<DataProtection> instance(make_platform_data_protection);
  return instance;
}
}  // namespace

// The slot keeps the service alive until it is replaced.
DataProtection& data_protection() { return *slot().get(); }

void set_data_protection(std::shared_ptr<DataProtection> service) { slot().set(std::move(service)); }

}  // namespace vexo::platform
