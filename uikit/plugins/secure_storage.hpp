#pragma once
// Small secrets kept by key for the current user.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vexo::platform {
class DataProtection;
}

namespace vexo::uikit {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // No value for the key: an empty optional, not an error.
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& key) = 0;
  virtual std::expected<void, std::string> write(const std::string& key, const std::string& value) = 0;
  // Removing a missing key succeeds.
  virtual std::expected<void, std::string> remove(const std::string& key) = 0;
};

// $XDG_CONFIG_HOME/vexo-zavira/secure_storage.bin, else ~/.config/vexo-zavira/...
std::filesystem::path default_secure_storage_path();

// One file, readable by the user only (0600, its folder 0700), holding every
// entry sealed with the platform's data protection; rewritten whole on change.
class LinuxSecureStorage final : public SecureStorage {
 public:
  // protection must outlive the storage.
  LinuxSecureStorage(std::filesystem::path file, platform::DataProtection& protection);
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override;
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override;
  std::expected<void, std::string> remove(const std::string& key) override;

 private:
  using Entries = std::map<std::string, std::string>;
  std::expected<Entries, std::string> load();
  std::expected<void, std::string> save(const Entries& entries);
  std::filesystem::path file_;
  platform::DataProtection& protection_;
  std::mutex mutex_;
};

class FakeSecureStorage final : public SecureStorage {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override;
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override;
  std::expected<void, std::string> remove(const std::string& key) override;

  std::map<std::string, std::string> entries;
  bool fail = false;
};

}  // namespace vexo::uikit
