#pragma once
// The UI module's side of "vexo/secure_storage": the SecureStorage calls of
// the module carried to the desktop program's store. The store's interface
// answers at once, while the channel answers on a later turn of the Qt loop,
// so each call waits for its reply in a local event loop, bounded by a time
// limit; a missing plugin, a refusal or a late reply is the call's error.

#include <chrono>

#include "uikit/messenger.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::uikit {

class SecureStorageClient final : public SecureStorage {
 public:
  // The module's messenger; it must outlive the client.
  explicit SecureStorageClient(BinaryMessenger& messenger, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override;
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override;
  std::expected<void, std::string> remove(const std::string& key) override;

 private:
  BinaryMessenger& messenger_;
  std::chrono::milliseconds limit_;
};

}  // namespace vexo::uikit
