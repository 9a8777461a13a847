#include "platform/data_protection.hpp"

#include <mutex>

namespace vexo::platform {
namespace {
std::mutex g_mutex;
std::shared_ptr<DataProtection> g_service;
}  // namespace

DataProtection& data_protection() {
  std::lock_guard lock(g_mutex);
  if (!g_service) g_service = make_platform_data_protection();
  return *g_service;
}

void set_data_protection(std::shared_ptr<DataProtection> service) {
  std::lock_guard lock(g_mutex);
  g_service = std::move(service);
}

}  // namespace vexo::platform
