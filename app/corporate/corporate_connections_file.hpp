#pragma once
// CorporateConnectionsFile: "corporate.json" ({"version": 1, "items": [...]},
// and "passwordDeletes": [ids] while a locked secure store holds passwords of
// deleted connections) and, beside it in the secure store, the saved
// passwords under corporatePasswordKey(id). The file never holds a password.
#include <QString>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate {

class CorporateConnectionsFile {
 public:
  using FileGetter = std::function<std::filesystem::path()>;
  CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets);

  // Resolved on first use, then kept.
  const std::filesystem::path& file();

  // The records in file order. A missing or blank file is an empty list;
  // anything that is not that shape (also an item fromJson refuses) fails
  // the whole read: no item is skipped.
  bridge::Future<std::vector<CorporateConnection>> readAll();
  // The same, oldest createdAt first (stable for equal times).
  bridge::Future<std::vector<CorporateConnection>> readSorted();
  // Replaces the file with `items`, atomically.
  bridge::Future<void> writeAll(std::vector<CorporateConnection> items);
  // Drops every item with the record's id and appends the record last. A
  // read failure passes on and nothing is written, so a save never
  // overwrites a damaged file.
  bridge::Future<void> upsert(CorporateConnection record);
  // Drops every item with `id`; only once the file no longer holds it is the
  // saved password deleted, so a failed write leaves the connection whole.
  // A locked secure store queues the delete (also in the file) and its
  // failure passes on; every later read of the file or of a password tries
  // the queued deletes again.
  bridge::Future<void> remove(std::string id);
  // The secure store's value; its failure (a locked keyring) passes on.
  std::optional<std::string> readSavedPassword(const std::string& id);
  // A present, non-empty password is stored; anything else deletes it.
  void setSavedPassword(const std::string& id, std::optional<std::string> password);

  // Replaceable for tests: the file write (the atomic state-file write by
  // default).
  std::function<bridge::Future<void>(const std::filesystem::path&, const QString&)> writeText;

 private:
  FileGetter fileGetter_;
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<uikit::SecureStorage> secrets_;
  std::set<std::string> pendingDeletes_;
  // Deletes the queued passwords; the store's failure while it is still
  // locked.
  std::exception_ptr deletePendingPasswords();
};

// The file's reader on its own: the records of a "corporate.json" text.
// Throws on anything readAll refuses.
std::vector<CorporateConnection> parseCorporateConnections(const QString& text);
// The ids queued for a password delete in a "corporate.json" text; none when
// the text is not that shape.
std::set<std::string> parsePasswordDeletes(const QString& text);

}  // namespace vexo::app::corporate
