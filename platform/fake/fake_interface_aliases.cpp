/*
 * Answers lookups from a map that the test fills, under one mutex that also guards the log and the
 * status for unknown names.
 */
#include "platform/fake/fake_interface_aliases.hpp"

namespace vexo::platform {

std::expected<std::uint64_t, AliasLookupError> FakeInterfaceAliases::luid_from_alias(std::string_view alias) {
  std::lock_guard lock(mutex_);
  // Logged before the search, so failed lookups appear too.
  asked_.emplace_back(alias);
  // The map's transparent comparator allows a search by string_view without building a
  // std::string.
  auto it = aliases_.find(alias);
  if (it == aliases_.end()) return std::unexpected(AliasLookupError::of(alias, missing_status_));
  return it->second;
}

void FakeInterfaceAliases::set_alias(std::string alias, std::uint64_t luid) {
  std::lock_guard lock(mutex_);
  // Setting an alias again replaces its LUID.
  aliases_.insert_or_assign(std::move(alias), luid);
}

void FakeInterfaceAliases::set_missing_status(std::uint32_t status) {
  std::lock_guard lock(mutex_);
  missing_status_ = status;
}

std::vector<std::string> FakeInterfaceAliases::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace vexo::platform
