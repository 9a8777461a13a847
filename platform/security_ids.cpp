/*
 * Provides the process-wide SID service and the move-only owner that gives a SID back to it. The
 * owner's service pointer doubles as its "holds something" flag, so moves and resets must keep it
 * in step with the handle.
 */
#include "platform/security_ids.hpp"

#include <utility>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<SecurityIds>& security_ids_slot() {
  static ServiceSlot<SecurityIds> instance(make_platform_security_ids);
  return instance;
}
}  // namespace

std::shared_ptr<SecurityIds> security_ids() { return security_ids_slot().get(); }
void set_security_ids(std::shared_ptr<SecurityIds> service) { security_ids_slot().set(std::move(service)); }

OwnedSid::OwnedSid(std::shared_ptr<SecurityIds> service, SidHandle handle)
    : service_(std::move(service)), handle_(handle) {}

// Moving a shared_ptr leaves the source null, so the source's destructor releases nothing.
OwnedSid::OwnedSid(OwnedSid&& other) noexcept
    : service_(std::move(other.service_)), handle_(std::exchange(other.handle_, SidHandle{})) {}

OwnedSid& OwnedSid::operator=(OwnedSid&& other) noexcept {
  // Without this check a self-move would release the SID and lose it.
  if (this != &other) {
    reset();
    service_ = std::move(other.service_);
    handle_ = std::exchange(other.handle_, SidHandle{});
  }
  return *this;
}

OwnedSid::~OwnedSid() { reset(); }

void OwnedSid::reset() {
  if (service_) service_->release(handle_);
  // Clearing the service makes a second reset, or the destructor after a reset, do nothing.
  service_.reset();
  handle_ = {};
}

}  // namespace vexo::platform
