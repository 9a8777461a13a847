#include "platform/network_list.hpp"

#include "base/encoding/text.hpp"
#include "platform/service_slot.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

ServiceSlot<NetworkList>& network_list_slot() {
  static ServiceSlot<NetworkList> instance(make_platform_network_list);
  return instance;
}

std::optional<std::uint32_t> network_category_named(std::string_view name) {
  if (encoding::ascii_iequals(name, "public")) return kNetworkCategoryPublic;
  if (encoding::ascii_iequals(name, "private")) return kNetworkCategoryPrivate;
  if (encoding::ascii_iequals(name, "domain")) return kNetworkCategoryDomain;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<NetworkList> network_list() { return network_list_slot().get(); }

void set_network_list(std::shared_ptr<NetworkList> service) { network_list_slot().set(std::move(service)); }

std::map<std::string, std::uint32_t, std::less<>> parse_network_categories(std::string_view text) {
  std::map<std::string, std::uint32_t, std::less<>> categories;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (encoding::trim_white_space(line).starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = encoding::trim_white_space(line.substr(0, eq));
    if (name.empty()) continue;
    auto category = network_category_named(encoding::trim_white_space(line.substr(eq + 1)));
    if (!category) continue;
    categories.insert_or_assign(std::string(name), *category);
  }
  return categories;
}

std::optional<std::filesystem::path> network_categories_file() {
  auto folder = config_folder(HomeRule::AbsoluteOrAccount);
  if (!folder) return std::nullopt;
  return *folder / "vexo-wg-client" / "network_categories";
}

}  // namespace vexo::platform
