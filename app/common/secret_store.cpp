/*
 * Wraps the secure storage so that a failed read, write or removal surfaces as a
 * SecretStoreUnavailable exception carrying the storage's error, instead of a result the caller
 * has to check.
 */
#include "app/common/secret_store.hpp"

#include <stdexcept>

#include "app/common/values.hpp"

namespace vexo::app::common {

SecretStore::SecretStore(std::shared_ptr<uikit::SecureStorage> storage) : storage_(std::move(storage)) {
  // Checked once here, so the other methods can use storage_ without testing it.
  if (!storage_) throw std::invalid_argument("SecretStore: no secure storage");
}

std::optional<std::string> SecretStore::read(const std::string& key) const {
  auto read = storage_->read(key);
  if (!read) throw SecretStoreUnavailable(read.error());
  return std::move(*read);
}

void SecretStore::write(const std::string& key, const std::string& text) const {
  if (auto written = storage_->write(key, text); !written) throw SecretStoreUnavailable(written.error());
}

void SecretStore::remove(const std::string& key) const {
  if (auto removed = storage_->remove(key); !removed) throw SecretStoreUnavailable(removed.error());
}

}  // namespace vexo::app::common
