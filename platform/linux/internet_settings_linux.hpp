#pragma once
// The Internet-settings stand-in on Linux: the three values in the user's
// settings file (see internet_settings.hpp), and the options a broadcast
// sent, kept in process. It serves where no desktop keeps proxy settings
// (desktop_proxy_linux.hpp).

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/internet_settings.hpp"

namespace vexo::platform {

class FileInternetSettings final : public InternetSettings {
 public:
  std::expected<InternetSettingsValues, OsError> read() override;
  std::expected<void, OsError> write(const InternetSettingsValues& values) override;
  // Recorded; never fails.
  std::expected<void, OsError> set_option(std::uint32_t option) override;

  // The options sent through this service, in order.
  std::vector<std::uint32_t> options_sent() const;

 private:
  static std::expected<std::filesystem::path, OsError> file();
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> options_sent_;
};

}  // namespace vexo::platform
