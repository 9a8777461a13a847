#pragma once
// ZaviraStore: the saved tunnels. The list of entries is the file
// "tunnels.json" (read afresh by every operation, written whole by every
// change); each tunnel's configuration text lives in the secure store
// under "zavira_content_<id>", never in the file.
//
// Changes run one after another on the store's serial queue, so two
// read-modify-write operations never interleave across their awaits; a
// failed change reaches its caller and does not block the next one.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/future.hpp"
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

  ZaviraStore(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets);
  ZaviraStore(const ZaviraStore&) = delete;
  ZaviraStore& operator=(const ZaviraStore&) = delete;

  // The entries in file order; none stored (no file, a blank one) is the
  // empty list. A damaged list fails.
  bridge::Future<std::vector<tunnels::ZaviraEntry>> readAll();
  // The entries, most recently connected first; entries never connected
  // keep their file order behind them.
  bridge::Future<std::vector<tunnels::ZaviraEntry>> readSortedEntries();
  // Serialized: stores the text, then replaces the entry of that id (or
  // appends it) and writes the list.
  bridge::Future<void> save(tunnels::ZaviraEntry entry, std::string content);
  // The configuration text of a tunnel, none when nothing is stored.
  bridge::Future<std::optional<std::string>> readContent(std::string id);
  // Serialized: the entry of that id gets `time` as its last-connected time;
  // for an id not in the list the list is written back as it was.
  bridge::Future<void> setLastConnected(std::string id, tunnels::EntryTime time);

  // Runs `operation` (a callable returning a Future) after every change
  // queued before it.
  template <class F>
  auto runSerialized(F operation) {
    return shell::runSerialized(queue_, std::move(operation));
  }

  // Resolved on first use, then kept.
  const std::filesystem::path& tunnelsFile();

 private:
  bridge::Future<void> writeAll(const std::vector<tunnels::ZaviraEntry>& entries);
  bridge::Future<void> saveNow(tunnels::ZaviraEntry entry, std::string content);
  bridge::Future<void> setLastConnectedNow(std::string id, tunnels::EntryTime time);

  FileGetter fileGetter_;
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<uikit::SecureStorage> secrets_;
  shell::SerialQueue queue_;
};

}  // namespace vexo::app::tunnels
