/*
 * Builds the error text of a failed alias lookup and holds the process's lookup service in one
 * slot. The getter and the setter share that slot, so a service set by a test is what later
 * callers get.
 */
#include "platform/interface_aliases.hpp"

#include <cstdio>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<InterfaceAliases>& interface_aliases_slot() {
  static ServiceSlot<InterfaceAliases> instance(make_platform_interface_aliases);
  return instance;
}
}  // namespace

AliasLookupError AliasLookupError::of(std::string_view alias, std::uint32_t status) {
  // Eight digits and the terminator take 9 bytes, so 16 never truncates: 87 becomes "00000057".
  char code[16];
  std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(status));
  std::string text = "ConvertInterfaceAliasToLuid(";
  text.append(alias).append(") failed: 0x").append(code);
  return {status, std::move(text)};
}

std::shared_ptr<InterfaceAliases> interface_aliases() { return interface_aliases_slot().get(); }

void set_interface_aliases(std::shared_ptr<InterfaceAliases> service) {
  interface_aliases_slot().set(std::move(service));
}

}  // namespace vexo::platform
