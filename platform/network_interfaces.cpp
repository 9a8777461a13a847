#include "platform/network_interfaces.hpp"

#include <mutex>

namespace vexo::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<NetworkInterfaces> g_service;
}  // namespace

std::shared_ptr<NetworkInterfaces> network_interfaces() {
  std::lock_guard lock(g_mutex);
  if (!g_service) g_service = make_platform_network_interfaces();
  return g_service;
}

void set_network_interfaces(std::shared_ptr<NetworkInterfaces> service) {
  std::lock_guard lock(g_mutex);
  g_service = std::move(service);
}

}  // namespace vexo::platform
