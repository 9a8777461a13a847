#include <cerrno>
#include <filesystem>

#include "base/log/log.hpp"
#include "platform/files.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/network_list.hpp"

namespace vexo::platform {
namespace {

constexpr log::Logger kNetworkListLog("vexo_platform::network_list");

// A categories file is a few lines; anything larger is not ours.
constexpr std::uint64_t kMaxCategoriesBytes = 64 * 1024;

// No file, or one that cannot be read, leaves every network unknown: the
// user has not told, and unknown is what the callers treat most carefully.
std::map<std::string, std::uint32_t, std::less<>> read_network_categories() {
  auto path = network_categories_file();
  if (!path) return {};
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return {};
  auto text = read_regular_text(*path, kMaxCategoriesBytes);
  if (!text) {
    kNetworkListLog.warn("network categories file unreadable; every network counts as unknown",
                         {{"error", text.error().message()}});
    return {};
  }
  return parse_network_categories(*text);
}

class LinuxNetworkList final : public NetworkList {
 public:
  // Nothing to open: Linux has no per-thread apartment to enter.
  std::expected<void, std::uint32_t> open_session() override { return {}; }
  void close_session() override {}

  std::expected<std::vector<ConnectedNetwork>, NetworkListError> connected_networks() override {
    auto adapters = network_interfaces()->list_adapters();
    if (!adapters) {
      return std::unexpected(
          NetworkListError{static_cast<std::uint32_t>(adapters.error().code), adapters.error().text});
    }
    const auto categories = read_network_categories();
    std::vector<ConnectedNetwork> out;
    for (const Adapter& adapter : *adapters) {
      if (!adapter.up || adapter.loopback || adapter.addresses.empty()) continue;
      auto it = categories.find(adapter.name);
      out.push_back(ConnectedNetwork{adapter.index, it == categories.end() ? kNetworkCategoryUnknown : it->second});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<NetworkList> make_platform_network_list() { return std::make_shared<LinuxNetworkList>(); }

}  // namespace vexo::platform
