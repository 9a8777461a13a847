#pragma once
// ZaviraStore: the saved tunnels. The list of entries is the file
// "tunnels.json" (read afresh by every operation, written whole by every
// change); each tunnel's configuration text lives in the secure store
// under "zavira_content_<id>", never in the file.
//
// Changes run one after another on the store's serial queue, so two
// read-modify-write operations never interleave across their awaits; a
// failed change reaches its caller and does not block the next one.
//
// The two halves are kept consistent in this order: every change reads the
// list first (a damaged list fails the change before anything is written,
// and is never overwritten), then writes a new text, then the list; when
// the list write fails the earlier text is put back (or the new one
// deleted). A removal writes the list without the entry first and deletes
// the text after, so a failure never leaves an entry without its text.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/secret_store.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/shell/localized_texts.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {

// The secure-store key of a tunnel's configuration text.
std::string zaviraContentKey(std::string_view id);

class ZaviraStore {
 public:
  // The application support folder's "tunnels.json"; asked on first use.
  using FileGetter = std::function<std::filesystem::path()>;
  // A change of one entry: the new entry, or none to leave it as it is.
  using Transform = std::function<std::optional<ZaviraEntry>(const ZaviraEntry&)>;

  ZaviraStore(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets);
  ZaviraStore(const ZaviraStore&) = delete;
  ZaviraStore& operator=(const ZaviraStore&) = delete;

  // The entries in file order; none stored (no file, a blank one) is the
  // empty list. A damaged list fails.
  bridge::Future<std::vector<ZaviraEntry>> readAll();
  // The entries, most recently connected first; entries never connected
  // keep their file order behind them.
  bridge::Future<std::vector<ZaviraEntry>> readSortedEntries();
  // The configuration text of a tunnel, none when nothing is stored. Does
  // not wait for the lock.
  bridge::Future<std::optional<std::string>> readContent(std::string id);

  // Locked changes (one at a time, in the order issued; a failed one does
  // not block the next).
  // Stores the text and replaces the entry of that id (or appends it) at
  // the end of the list.
  bridge::Future<void> save(ZaviraEntry entry, std::string content);
  // The entry of that id through `transform`, with a new text when given;
  // none when the id is absent or the transform gives none.
  bridge::Future<std::optional<ZaviraEntry>> update(std::string id, Transform transform,
                                                    std::optional<std::string> content = std::nullopt);
  // Every entry whose id has a transform; the changed ones by id, one write.
  bridge::Future<std::map<std::string, ZaviraEntry>> updateMany(std::map<std::string, Transform> transforms);
  // Removes the entry of that id, then its text (also when the id is not
  // listed).
  bridge::Future<void> remove(std::string id);
  // As custom name (the user's rename; the display name itself clears the
  // custom name) or as display name (a refresh; the custom name stays).
  // Nothing is written when the id is absent.
  bridge::Future<void> rename(std::string id, std::string name, bool asCustomName = false);
  // The entry's last connect; nothing is written when the id is absent.
  bridge::Future<void> touch(std::string id, EntryTime time);

  // Runs `operation` (a callable returning a Future) after every change
  // queued before it.
  template <class F>
  auto runLocked(F operation) {
    return shell::runSerialized(queue_, std::move(operation));
  }

  // Resolved on first use, then kept.
  const std::filesystem::path& tunnelsFile();

 private:
  bridge::Future<void> writeAll(const std::vector<ZaviraEntry>& entries);
  bridge::Future<void> saveNow(ZaviraEntry entry, std::string content);
  bridge::Future<std::optional<ZaviraEntry>> updateNow(std::string id, Transform transform,
                                                       std::optional<std::string> content);
  bridge::Future<std::map<std::string, ZaviraEntry>> updateManyNow(std::map<std::string, Transform> transforms);
  bridge::Future<void> removeNow(std::string id);
  // Replaces the first entry of that id with `change` of it; writes nothing
  // when the id is absent.
  bridge::Future<void> changeOne(std::string id, std::function<ZaviraEntry(const ZaviraEntry&)> change);
  // Writes the list after `content` has replaced the text under `id`; a
  // failed write puts `previous` back (or deletes the new text) and fails.
  bridge::Future<void> writeAllWithContent(std::vector<ZaviraEntry> entries, const std::string& id,
                                           const std::string& content);

  FileGetter fileGetter_;
  std::optional<std::filesystem::path> file_;
  common::SecretStore secrets_;
  shell::SerialQueue queue_;
};

}  // namespace vexo::app::tunnels
