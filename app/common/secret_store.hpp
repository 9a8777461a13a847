#pragma once
// SecretStore: the UI's way to the platform secure store. Texts kept by key
// (connection keys, tunnel configurations, subscription links); a failure of
// the platform store is raised as SecretStoreUnavailable with the platform's
// message, so screens can tell a locked keyring from other errors.
#include <memory>
#include <optional>
#include <string>

#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::common {

class SecretStore {
 public:
  explicit SecretStore(std::shared_ptr<uikit::SecureStorage> storage);

  // The text under `key`, none when nothing is stored.
  std::optional<std::string> read(const std::string& key) const;
  // Stores `text` under `key`, replacing any earlier value.
  void write(const std::string& key, const std::string& text) const;
  // Removes the value under `key`; a missing key is no error. (The
  // operation's name "delete" is a keyword here.)
  void remove(const std::string& key) const;

 private:
  std::shared_ptr<uikit::SecureStorage> storage_;
};

}  // namespace vexo::app::common
