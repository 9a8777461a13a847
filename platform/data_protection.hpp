#pragma once
// Protection of small secrets for the current user (the Windows
// data-protection service). A protected blob opens only for the same user.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexo::platform {

using Bytes = std::vector<std::uint8_t>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) = 0;
  // Fails for a blob that was not made by protect() for this user, or was altered.
  virtual std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) = 0;
};

// The process's service: the platform's own unless a test replaced it.
DataProtection& data_protection();
// Replaces the service (tests); nullptr restores the platform's own.
void set_data_protection(std::shared_ptr<DataProtection> service);

// The platform's own implementation. On Linux: AES-256-GCM under a random
// per-user key kept in a file only the user can read.
std::shared_ptr<DataProtection> make_platform_data_protection();

}  // namespace vexo::platform
