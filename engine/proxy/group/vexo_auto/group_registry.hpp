#pragma once
// The process-wide registry of running automatic groups by key, through
// which the control API and the product reach a group. It holds weak
// references only: a group that is gone is not found, and the registry
// never keeps one alive.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::proxy::group::vexo_auto {

// What the registry's users may ask of a running group; the group's
// shared state implements it.
class AutoGroupControl {
 public:
  virtual ~AutoGroupControl() = default;
  // Replaces the member restriction (none: every member allowed), forgets
  // that no member was live, and moves off a current member no longer
  // allowed.
  virtual void set_only_members(std::optional<std::vector<std::string>> only) = 0;
  // A download check through `member` towards `destination` was cut;
  // true when the member is paused as a result.
  virtual bool record_download_check(std::string_view member, std::string_view destination) = 0;
};

// Stores the group under its key, replacing an earlier group of that key.
void register_auto_group(const std::string& key, std::weak_ptr<AutoGroupControl> group);
// The group of that key while it exists; nullptr otherwise.
std::shared_ptr<AutoGroupControl> find_auto_group(std::string_view key);
// False when no running group has that key.
bool set_only_members(std::string_view key, std::optional<std::vector<std::string>> only);

}  // namespace vexo::engine::proxy::group::vexo_auto
