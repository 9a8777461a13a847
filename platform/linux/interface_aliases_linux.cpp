#include <cerrno>

#include "platform/interface_aliases.hpp"
#include "platform/linux/network_interfaces_linux.hpp"

namespace vexo::platform {
namespace {

// Linux names are the aliases; the interface index is the identifier.
class LinuxInterfaceAliases final : public InterfaceAliases {
 public:
  std::expected<std::uint64_t, AliasLookupError> luid_from_alias(std::string_view alias) override {
    auto adapters = LinuxNetworkInterfaces().list_adapters();
    if (!adapters)
      return std::unexpected(AliasLookupError::of(alias, static_cast<std::uint32_t>(adapters.error().code)));
    for (const Adapter& adapter : *adapters) {
      if (adapter.name == alias) return adapter.index;
    }
    return std::unexpected(AliasLookupError::of(alias, ENODEV));
  }
};

}  // namespace

std::shared_ptr<InterfaceAliases> make_platform_interface_aliases() {
  return std::make_shared<LinuxInterfaceAliases>();
}

}  // namespace vexo::platform
