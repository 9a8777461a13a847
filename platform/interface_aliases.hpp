#pragma once
// Looking up a network interface by its alias (its name as the user sees
// it): Windows' ConvertInterfaceAliasToLuid, which answers the interface's
// locally unique identifier. Linux has no LUID; its interface index stands
// in, read over rtnetlink. Tests replace the service with
// FakeInterfaceAliases.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexo::platform {

struct AliasLookupError {
  std::uint32_t status = 0;  // the system's status code (errno on Linux)
  // "ConvertInterfaceAliasToLuid(<alias>) failed: 0x<status as eight
  // lower-case hexadecimal digits>".
  std::string text;
  static AliasLookupError of(std::string_view alias, std::uint32_t status);
  bool operator==(const AliasLookupError&) const = default;
};

class InterfaceAliases {
 public:
  virtual ~InterfaceAliases() = default;
  // The identifier of the interface whose alias equals `alias` exactly.
  virtual std::expected<std::uint64_t, AliasLookupError> luid_from_alias(std::string_view alias) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<InterfaceAliases> interface_aliases();
// Replaces the service (tests); nullptr restores the platform's own.
void set_interface_aliases(std::shared_ptr<InterfaceAliases> service);
std::shared_ptr<InterfaceAliases> make_platform_interface_aliases();

}  // namespace vexo::platform
