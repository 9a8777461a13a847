/*
 * Holds the shared SocketPinning behind one slot; a caller that already has the pointer keeps its
 * service alive after set_socket_pinning() puts in another.
 */
#include "platform/socket_pinning.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<SocketPinning>& socket_pinning_slot() {
  static ServiceSlot<SocketPinning> instance(make_platform_socket_pinning);
  return instance;
}
}  // namespace

std::shared_ptr<SocketPinning> socket_pinning() { return socket_pinning_slot().get(); }

void set_socket_pinning(std::shared_ptr<SocketPinning> service) { socket_pinning_slot().set(std::move(service)); }

}  // namespace vexo::platform
