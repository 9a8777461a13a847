#include "platform/socket_pinning.hpp"

#include <mutex>

namespace vexo::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<SocketPinning> g_service;
}  // namespace

std::shared_ptr<SocketPinning> socket_pinning() {
  std::lock_guard lock(g_mutex);
  if (!g_service) g_service = make_platform_socket_pinning();
  return g_service;
}

void set_socket_pinning(std::shared_ptr<SocketPinning> service) {
  std::lock_guard lock(g_mutex);
  g_service = std::move(service);
}

}  // namespace vexo::platform
