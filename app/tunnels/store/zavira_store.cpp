/*
 * Keeps the tunnel list in one file and each tunnel's text in the secure storage, and changes both
 * as one step. A public change wraps its work in runLocked; the work then reads the whole list,
 * edits it in memory and writes it whole. Because the queue holds the next change until this one's
 * future completes, the list read at the start is still current at the write. Reads do not queue,
 * so they can run between the steps of a change.
 */
#include "app/tunnels/store/zavira_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/common/state_files.hpp"

namespace vexo::app::tunnels {

std::string zaviraContentKey(std::string_view id) { return common::kZaviraContentKeyPrefix + std::string(id); }

ZaviraStore::ZaviraStore(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& ZaviraStore::tunnelsFile() {
  // The getter runs once; if it throws, file_ stays empty and the next call asks again.
  if (!file_) file_ = fileGetter_();
  return *file_;
}

// Must stay outside the queue: the locked changes await it from inside their own turn, and a
// queued read would wait for the very change that is waiting for it.
bridge::Future<std::vector<tunnels::ZaviraEntry>> ZaviraStore::readAll() {
  // Recovery takes a leftover temporary only when it holds a whole list.
  auto pending = common::readTextWithRecovery(tunnelsFile(), [](const QString& text) {
    try {
      tunnels::decodeZaviraEntries(text);
      return true;
    } catch (const tunnels::ZaviraEntryFormatError&) {
      return false;
    }
  });
  const std::optional<QString> text = co_await pending;
  if (!text) co_return std::vector<tunnels::ZaviraEntry>{};
  // A format error thrown here fails the future, which stops a change before its first write.
  co_return tunnels::decodeZaviraEntries(*text);
}

bridge::Future<std::vector<tunnels::ZaviraEntry>> ZaviraStore::readSortedEntries() {
  auto pending = readAll();
  std::vector<tunnels::ZaviraEntry> entries = co_await pending;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto ta = tunnels::entryLastUsedAt(a);
    const auto tb = tunnels::entryLastUsedAt(b);
    // Two entries without a time compare as equal, so the stable sort leaves them in file order.
    // From never1, 100, never2, 200 it makes 200, 100, never1, never2.
    if (ta && tb) return *ta > *tb;
    return ta.has_value() && !tb.has_value();
  });
  co_return entries;
}

bridge::Future<void> ZaviraStore::writeAll(const std::vector<tunnels::ZaviraEntry>& entries) {
  return common::writeTextAtomically(tunnelsFile(), QString::fromStdString(tunnels::encodeZaviraEntries(entries)));
}

bridge::Future<void> ZaviraStore::save(tunnels::ZaviraEntry entry, std::string content) {
  // The lambda owns the arguments until its turn comes, and saveNow takes them by value again, so
  // the running coroutine does not depend on the lambda's captures.
  return runLocked([this, entry = std::move(entry), content = std::move(content)] { return saveNow(entry, content); });
}

namespace zavira_store_detail {

auto findId(std::vector<ZaviraEntry>& entries, const std::string& id) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return entryId(e) == id; });
}

}  // namespace zavira_store_detail

// The id and content are references held across an await: the caller must keep both alive until
// this future completes, as saveNow and updateNow do by awaiting it from their own frames.
bridge::Future<void> ZaviraStore::writeAllWithContent(std::vector<ZaviraEntry> entries, const std::string& id,
                                                      const std::string& content) {
  const std::string key = zaviraContentKey(id);
  // Read before writing, so a failed list write can put it back.
  const std::optional<std::string> previous = secrets_.read(key);
  // If this write throws, the list has not been touched and there is nothing to undo.
  secrets_.write(key, content);
  std::exception_ptr failure;
  auto writing = writeAll(entries);
  try {
    co_await writing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    // A replaced text gets its old value back; a text that had no predecessor is deleted, so no
    // text stays behind for an entry that was never listed.
    if (previous) {
      secrets_.write(key, *previous);
    } else {
      secrets_.remove(key);
    }
  } catch (...) {
    // The list write's error is the one the caller must see.
  }
  std::rethrow_exception(failure);
}

bridge::Future<void> ZaviraStore::saveNow(ZaviraEntry entry, std::string content) {
  // Copied out before the entry is moved into the list, since the id is needed again for the
  // text's key.
  const std::string id = entryId(entry);
  auto reading = readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  // Saving a, b and then a again leaves b, a: the old entry is dropped and the new one goes to the
  // end.
  std::erase_if(entries, [&](const auto& e) { return entryId(e) == id; });
  entries.push_back(std::move(entry));
  auto writing = writeAllWithContent(std::move(entries), id, content);
  co_await writing;
}

// Reads at once, without a coroutine; the catch turns a thrown storage error into a failed future,
// so callers meet errors in one place.
bridge::Future<std::optional<std::string>> ZaviraStore::readContent(std::string id) {
  try {
    bridge::Promise<std::optional<std::string>> done;
    done.set_value(secrets_.read(zaviraContentKey(id)));
    return done.future();
  } catch (...) {
    return bridge::Future<std::optional<std::string>>::failure(std::current_exception());
  }
}

bridge::Future<std::optional<ZaviraEntry>> ZaviraStore::update(std::string id, Transform transform,
                                                               std::optional<std::string> content) {
  return runLocked([this, id = std::move(id), transform = std::move(transform), content = std::move(content)] {
    return updateNow(id, transform, content);
  });
}

bridge::Future<std::optional<ZaviraEntry>> ZaviraStore::updateNow(std::string id, Transform transform,
                                                                  std::optional<std::string> content) {
  auto reading = readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  const auto it = zavira_store_detail::findId(entries, id);
  if (it == entries.end()) co_return std::nullopt;
  std::optional<ZaviraEntry> changed = transform(*it);
  // The transform has declined: neither the list nor a given text is written.
  if (!changed) co_return std::nullopt;
  *it = *changed;
  if (content) {
    auto writing = writeAllWithContent(std::move(entries), id, *content);
    co_await writing;
  } else {
    auto writing = writeAll(entries);
    co_await writing;
  }
  co_return changed;
}

bridge::Future<std::map<std::string, ZaviraEntry>> ZaviraStore::updateMany(
    std::map<std::string, Transform> transforms) {
  return runLocked([this, transforms = std::move(transforms)] { return updateManyNow(transforms); });
}

bridge::Future<std::map<std::string, ZaviraEntry>> ZaviraStore::updateManyNow(
    std::map<std::string, Transform> transforms) {
  auto reading = readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  std::map<std::string, ZaviraEntry> changed;
  for (ZaviraEntry& entry : entries) {
    const auto t = transforms.find(entryId(entry));
    if (t == transforms.end()) continue;
    std::optional<ZaviraEntry> next = t->second(entry);
    if (!next) continue;
    // The id of the entry read is the key, whatever the transform gave.
    changed.insert_or_assign(t->first, *next);
    // Moved from only after its copy went into the result map; the other order would report an
    // emptied entry.
    entry = std::move(*next);
  }
  // One write covers all the changed entries, and none happens when each transform declined or no
  // id matched.
  if (!changed.empty()) {
    auto writing = writeAll(entries);
    co_await writing;
  }
  co_return changed;
}

bridge::Future<void> ZaviraStore::remove(std::string id) {
  return runLocked([this, id = std::move(id)] { return removeNow(id); });
}

bridge::Future<void> ZaviraStore::removeNow(std::string id) {
  auto reading = readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  std::erase_if(entries, [&](const auto& e) { return entryId(e) == id; });
  // Written even when no entry matched, so a text without a listed entry can still be deleted
  // below.
  auto writing = writeAll(entries);
  co_await writing;
  // Only once the list no longer names it: a failure before this point
  // leaves the entry with its text.
  secrets_.remove(zaviraContentKey(id));
}

bridge::Future<void> ZaviraStore::rename(std::string id, std::string name, bool asCustomName) {
  return runLocked([this, id = std::move(id), name = std::move(name), asCustomName] {
    // Captures by value, because changeOne runs this after its read has been awaited.
    return changeOne(id, [name, asCustomName](const ZaviraEntry& entry) {
      // The visitor edits a copy of whichever kind the entry holds; the stated return type gives
      // both kinds the single result type std::visit requires.
      return std::visit(
          [&](auto copy) -> ZaviraEntry {
            if (!asCustomName) {
              copy.displayName = name;
            } else if (name == copy.displayName) {
              copy.customName.reset();
            } else {
              copy.customName = name;
            }
            return copy;
          },
          entry);
    });
  });
}

bridge::Future<void> ZaviraStore::touch(std::string id, EntryTime time) {
  return runLocked([this, id = std::move(id), time] {
    return changeOne(id, [time](const ZaviraEntry& entry) { return withLastUsedAt(entry, time); });
  });
}

bridge::Future<void> ZaviraStore::changeOne(std::string id, std::function<ZaviraEntry(const ZaviraEntry&)> change) {
  auto reading = readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  const auto it = zavira_store_detail::findId(entries, id);
  // Leaving before the write keeps the file's bytes as they are for an unknown id.
  if (it == entries.end()) co_return;
  *it = change(*it);
  auto writing = writeAll(entries);
  co_await writing;
}

}  // namespace vexo::app::tunnels
