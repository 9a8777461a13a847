#pragma once
// SecretStore: the UI's only way to the platform secure store. Everything
// secret the UI keeps lives here under the fixed key prefixes below, never
// in its JSON state files. A failure of the platform store (no answer in
// time, a refusal) is raised as SecretStoreUnavailable with the platform's
// message, so screens can tell a locked keyring from other errors.
//
// Instances hold no values: every one made over the same storage sees the
// same texts, so owners may each keep their own. There is no lock here;
// owners that read, change and write make their calls inside their own.
#include <memory>
#include <optional>
#include <string>

#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::common {

// The keys in use; the owner's id follows the prefix.
inline constexpr char kZaviraContentKeyPrefix[] = "zavira_content_";  // a tunnel's configuration text
inline constexpr char kSubscriptionUrlKeyPrefix[] = "sub_url_";       // a subscription's address
inline constexpr char kSubscriptionTelegramKeyPrefix[] = "sub_tg_";   // its Telegram links, a JSON array
inline constexpr char kCorpPasswordKeyPrefix[] = "corp_password_";    // a corporate connection's password
inline constexpr char kSubscriptionDeviceSecretKey[] = "subscription_device_secret";  // base64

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
