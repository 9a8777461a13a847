#include "app/tunnels/store/zavira_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/common/state_files.hpp"

namespace vexo::app::tunnels {

std::string zaviraContentKey(std::string_view id) { return "zavira_content_" + std::string(id); }

ZaviraStore::ZaviraStore(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& ZaviraStore::tunnelsFile() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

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
  co_return tunnels::decodeZaviraEntries(*text);
}

bridge::Future<std::vector<tunnels::ZaviraEntry>> ZaviraStore::readSortedEntries() {
  auto pending = readAll();
  std::vector<tunnels::ZaviraEntry> entries = co_await pending;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto ta = tunnels::entryLastUsedAt(a);
    const auto tb = tunnels::entryLastUsedAt(b);
    if (ta && tb) return *ta > *tb;
    return ta.has_value() && !tb.has_value();
  });
  co_return entries;
}

bridge::Future<void> ZaviraStore::writeAll(const std::vector<tunnels::ZaviraEntry>& entries) {
  return common::writeTextAtomically(tunnelsFile(), QString::fromStdString(tunnels::encodeZaviraEntries(entries)));
}

bridge::Future<void> ZaviraStore::save(tunnels::ZaviraEntry entry, std::string content) {
  return runLocked([this, entry = std::move(entry), content = std::move(content)] {
    return saveNow(entry, content);
  });
}

bridge::Future<void> ZaviraStore::saveNow(tunnels::ZaviraEntry entry, std::string content) {
  const std::string id = tunnels::entryId(entry);
  if (auto written = secrets_->write(zaviraContentKey(id), content); !written) {
    throw std::runtime_error("the tunnel's configuration could not be stored: " + written.error());
  }
  auto reading = readAll();
  std::vector<tunnels::ZaviraEntry> entries = co_await reading;
  std::erase_if(entries, [&](const auto& e) { return tunnels::entryId(e) == id; });
  entries.push_back(std::move(entry));
  auto writing = writeAll(entries);
  co_await writing;
}

bridge::Future<std::optional<std::string>> ZaviraStore::readContent(std::string id) {
  auto read = secrets_->read(zaviraContentKey(id));
  if (!read) {
    return bridge::Future<std::optional<std::string>>::failure(std::make_exception_ptr(
        std::runtime_error("the tunnel's configuration could not be read: " + read.error())));
  }
  bridge::Promise<std::optional<std::string>> done;
  done.set_value(std::move(*read));
  return done.future();
}

bridge::Future<void> ZaviraStore::touch(std::string id, tunnels::EntryTime time) {
  return runLocked([this, id = std::move(id), time] { return touchNow(id, time); });
}

namespace {
template <class T>
bridge::Future<T> notYet() {
  return bridge::Future<T>::failure(std::make_exception_ptr(std::logic_error("ZaviraStore: not built yet")));
}
}  // namespace

bridge::Future<std::optional<ZaviraEntry>> ZaviraStore::update(std::string, Transform, std::optional<std::string>) {
  return notYet<std::optional<ZaviraEntry>>();
}
bridge::Future<std::map<std::string, ZaviraEntry>> ZaviraStore::updateMany(std::map<std::string, Transform>) {
  return notYet<std::map<std::string, ZaviraEntry>>();
}
bridge::Future<void> ZaviraStore::remove(std::string) { return notYet<void>(); }
bridge::Future<void> ZaviraStore::rename(std::string, std::string, bool) { return notYet<void>(); }

bridge::Future<void> ZaviraStore::touchNow(std::string id, tunnels::EntryTime time) {
  auto reading = readAll();
  std::vector<tunnels::ZaviraEntry> entries = co_await reading;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return tunnels::entryId(e) == id; });
  if (it != entries.end()) *it = tunnels::withLastUsedAt(*it, time);
  auto writing = writeAll(entries);
  co_await writing;
}

}  // namespace vexo::app::tunnels
