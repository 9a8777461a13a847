#pragma once

#include <filesystem>
#include <mutex>

#include "platform/data_protection.hpp"

namespace vexo::platform {

// $XDG_CONFIG_HOME/vexo-zavira/user.key, else ~/.config/vexo-zavira/user.key.
std::filesystem::path default_user_key_path();

class LinuxDataProtection final : public DataProtection {
 public:
  explicit LinuxDataProtection(std::filesystem::path key_path);
  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) override;

 private:
  // The key is made on first protect; unprotect never creates one.
  std::expected<Bytes, std::string> load_key(bool create);
  std::filesystem::path key_path_;
  std::mutex mutex_;
  Bytes key_;
};

}  // namespace vexo::platform
