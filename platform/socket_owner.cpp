/*
 * Routes socket_owners() and set_socket_owners() through one function-local slot, which calls
 * make_platform_socket_owners() whenever a caller finds it empty.
 */
#include "platform/socket_owner.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<SocketOwners>& owners_slot() {
  static ServiceSlot<SocketOwners> instance(make_platform_socket_owners);
  return instance;
}
}  // namespace

std::shared_ptr<SocketOwners> socket_owners() { return owners_slot().get(); }
void set_socket_owners(std::shared_ptr<SocketOwners> service) { owners_slot().set(std::move(service)); }

}  // namespace vexo::platform
