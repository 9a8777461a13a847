#pragma once
// Test double: knows the aliases it was given; every other alias fails
// with the status it was told (ERROR_INVALID_PARAMETER, 87, by default).
// Counts the lookups so that tests can see where a walk stopped.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/interface_aliases.hpp"

namespace vexo::platform {

class FakeInterfaceAliases final : public InterfaceAliases {
 public:
  std::expected<std::uint64_t, AliasLookupError> luid_from_alias(std::string_view alias) override;

  void set_alias(std::string alias, std::uint64_t luid);
  void set_missing_status(std::uint32_t status);
  // Every alias asked for, in order.
  std::vector<std::string> asked() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> aliases_;
  std::uint32_t missing_status_ = 87;
  std::vector<std::string> asked_;
};

}  // namespace vexo::platform
