#include "app/tunnels/store/zavira_list_model.hpp"

#include <QString>
#include <algorithm>

#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

ZaviraListModel::ZaviraListModel(ZaviraStore& store, std::shared_ptr<common::Clock> clock)
    : store_(store), clock_(std::move(clock)) {}

const ZaviraEntry* ZaviraListModel::entryById(const std::string& id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return entryId(e) == id; });
  return it == entries_.end() ? nullptr : &*it;
}

bridge::Future<void> ZaviraListModel::reload() {
  auto reading = store_.readSortedEntries();
  std::vector<tunnels::ZaviraEntry> entries = co_await reading;
  // Entries have no equality of their own; their file form compares every
  // field, in order.
  const bool same = loaded_ && encodeZaviraEntries(entries) == encodeZaviraEntries(entries_);
  if (same) co_return;
  entries_ = std::move(entries);
  loaded_ = true;
  emit changed();
}

bridge::Future<void> ZaviraListModel::save(ZaviraEntry entry, std::string content) {
  return saveNow(std::move(entry), std::move(content));
}

bridge::Future<void> ZaviraListModel::saveNow(ZaviraEntry entry, std::string content) {
  auto saving = store_.save(std::move(entry), std::move(content));
  co_await saving;
  auto reloading = reload();
  co_await reloading;
}

bridge::Future<void> ZaviraListModel::remove(std::string id) { return removeNow(std::move(id)); }

bridge::Future<void> ZaviraListModel::removeNow(std::string id) {
  auto removing = store_.remove(std::move(id));
  co_await removing;
  auto reloading = reload();
  co_await reloading;
}

bridge::Future<void> ZaviraListModel::rename(std::string id, std::string name) {
  return renameNow(std::move(id), std::move(name));
}

bridge::Future<void> ZaviraListModel::renameNow(std::string id, std::string name) {
  const QString trimmed = QString::fromStdString(name).trimmed();
  if (trimmed.isEmpty()) co_return;
  auto renaming = store_.rename(std::move(id), trimmed.toStdString(), /*asCustomName=*/true);
  co_await renaming;
  auto reloading = reload();
  co_await reloading;
}

void ZaviraListModel::markFailed(const std::string& id, std::exception_ptr error) {
  failures_[id] = ConnectFailureMark{clock_->now(), std::move(error)};
  emit changed();
}

void ZaviraListModel::clearFailed(const std::string& id) {
  if (failures_.erase(id) > 0) emit changed();
}

std::optional<ConnectFailureMark> ZaviraListModel::shownFailure(const std::string& id) const {
  const auto it = failures_.find(id);
  if (it == failures_.end()) return std::nullopt;
  const auto age = clock_->now() - it->second.at;
  // A mark from the future (the clock went back) is shown as fresh.
  if (age >= kConnectFailureShownFor) return std::nullopt;
  return it->second;
}

}  // namespace vexo::app::tunnels
