#include "platform/linux/internet_settings_linux.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

bool clean(const std::optional<std::string>& value) {
  return !value || value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::expected<InternetSettingsValues, OsError> FileInternetSettings::read() {
  std::lock_guard lock(mutex_);
  auto path = file();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return InternetSettingsValues{};
  auto text = read_regular_text(*path, kMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  InternetSettingsValues values;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (name == "ProxyEnable") {
      std::uint32_t number = 0;
      std::from_chars(value.data(), value.data() + value.size(), number);
      values.proxy_enable = number;
    } else if (name == "ProxyServer") {
      values.proxy_server = std::string(value);
    } else if (name == "ProxyOverride") {
      values.proxy_override = std::string(value);
    }
  }
  return values;
}

std::expected<void, OsError> FileInternetSettings::write(const InternetSettingsValues& values) {
  if (!clean(values.proxy_server) || !clean(values.proxy_override)) {
    return std::unexpected(OsError{"internet settings value", EINVAL});
  }
  std::lock_guard lock(mutex_);
  auto path = file();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(OsError{"create " + path->parent_path().string(), ec.value()});
  std::string text = "ProxyEnable=" + std::to_string(values.proxy_enable) + "\n";
  if (values.proxy_server) text += "ProxyServer=" + *values.proxy_server + "\n";
  if (values.proxy_override) text += "ProxyOverride=" + *values.proxy_override + "\n";
  return replace_file_atomically(*path, std::string_view(text));
}

std::expected<void, OsError> FileInternetSettings::set_option(std::uint32_t option) {
  std::lock_guard lock(mutex_);
  options_sent_.push_back(option);
  return {};
}

std::vector<std::uint32_t> FileInternetSettings::options_sent() const {
  std::lock_guard lock(mutex_);
  return options_sent_;
}

std::expected<fs::path, OsError> FileInternetSettings::file() {
  auto folder = config_folder(HomeRule::AbsoluteOrAccount);
  if (!folder) return std::unexpected(OsError{"resolve the config folder", ENOENT});
  return *folder / "vexo-wg-client" / "internet_settings";
}

}  // namespace vexo::platform
