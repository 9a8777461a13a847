/*
 * Maps keys to weak group references under one process-wide mutex. A lookup turns the weak
 * reference into a shared one, which keeps the group alive while the caller uses it.
 */
#include "engine/proxy/group/vexo_auto/group_registry.hpp"

#include <mutex>
#include <unordered_map>

namespace vexo::engine::proxy::group::vexo_auto {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<AutoGroupControl>> groups;
};

Registry& registry() {
  static Registry* instance = new Registry;  // process-wide, never dropped
  return *instance;
}

}  // namespace

void register_auto_group(const std::string& key, std::weak_ptr<AutoGroupControl> group) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookups leave expired entries in place, so each registration sweeps them out; otherwise keys
  // of gone groups would pile up.
  std::erase_if(r.groups, [](const auto& entry) { return entry.second.expired(); });
  r.groups[key] = std::move(group);
}

std::shared_ptr<AutoGroupControl> find_auto_group(std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.groups.find(std::string(key));
  // An expired entry yields nullptr from lock(), the same answer as an unknown key.
  return it == r.groups.end() ? nullptr : it->second.lock();
}

bool set_only_members(std::string_view key, std::optional<std::vector<std::string>> only) {
  // Called outside the registry lock: the group takes its own.
  auto group = find_auto_group(key);
  if (!group) return false;
  group->set_only_members(std::move(only));
  return true;
}

}  // namespace vexo::engine::proxy::group::vexo_auto
