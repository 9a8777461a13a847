#include "platform/single_instance.hpp"

#include <mutex>

namespace vexo::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<SingleInstance> g_service;
}  // namespace

std::shared_ptr<SingleInstance> single_instance() {
  std::lock_guard lock(g_mutex);
  if (!g_service) g_service = make_platform_single_instance();
  return g_service;
}

void set_single_instance(std::shared_ptr<SingleInstance> service) {
  std::lock_guard lock(g_mutex);
  g_service = std::move(service);
}

}  // namespace vexo::platform
