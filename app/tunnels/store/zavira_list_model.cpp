/*
 * Keeps an in-memory copy of the stored tunnel list and a map of connect failures, and emits
 * changed() when a reload brings a different list or a mark is set or cleared. Save, remove,
 * rename and duplicate await the store first and reload after, so the entries shown are those read
 * back, not the arguments passed in. An exception from an awaited step ends the change there and
 * skips the reload behind it. Failure marks live in this object alone and are not stored.
 */
#include "app/tunnels/store/zavira_list_model.hpp"

#include <QString>
#include <QUuid>
#include <algorithm>
#include <stdexcept>

#include "app/bridge/errors.hpp"

#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

ZaviraListModel::ZaviraListModel(ZaviraStore& store, std::shared_ptr<common::Clock> clock)
    : store_(store), clock_(std::move(clock)) {}

// The pointer refers into entries_ and dangles once a reload replaces the list, so it must not be
// held across a co_await.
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
  // Without loaded_ in the comparison, a first read of an empty store would equal the initial
  // empty list and no listener would learn that loading had ended.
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
  auto removing = store_.remove(id);
  co_await removing;
  // Reached only after the store's removal succeeded; a failed one keeps the mark.
  failures_.erase(id);
  auto reloading = reload();
  co_await reloading;
}

bridge::Future<std::optional<ZaviraEntry>> ZaviraListModel::duplicate(std::string id) {
  return duplicateNow(std::move(id));
}

namespace {
// The copy of `source` the duplicate stores: the shared fields fresh, the
// kind's previews kept.
ZaviraEntry listModelCopyOf(const ZaviraEntry& source, EntryTime now) {
  const std::string newId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  const auto& custom = entryCustomName(source);
  // A custom name of "Mine" gives "Mine (copy)"; an unset or empty one falls back to the display
  // name.
  const std::string name = (custom && !custom->empty() ? *custom : entryDisplayName(source)) + " (copy)";
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&source)) {
    // Starts from a default entry, so a field not assigned here, such as the custom name or last
    // use, stays unset.
    WireGuardZaviraEntry copy;
    copy.id = newId;
    copy.displayName = name;
    copy.createdAt = now;
    copy.previewEndpoint = wg->previewEndpoint;
    return copy;
  }
  const auto& clash = std::get<ClashZaviraEntry>(source);
  ClashZaviraEntry copy;
  copy.id = newId;
  copy.displayName = name;
  copy.createdAt = now;
  copy.previewProxyNames = clash.previewProxyNames;
  copy.previewRuleCount = clash.previewRuleCount;
  return copy;
}
}  // namespace

bridge::Future<std::optional<ZaviraEntry>> ZaviraListModel::duplicateNow(std::string id) {
  const ZaviraEntry* found = entryById(id);
  if (found == nullptr) throw bridge::StateError("zavira " + id + " not found");
  // Taken by value: another reload may replace entries_ while the text is being read.
  const ZaviraEntry source = *found;
  auto reading = store_.readContent(id);
  const std::optional<std::string> content = co_await reading;
  if (!content) co_return std::nullopt;
  const ZaviraEntry copy = listModelCopyOf(source,
                                           std::chrono::time_point_cast<std::chrono::microseconds>(clock_->now()));
  auto saving = saveNow(copy, *content);
  co_await saving;
  co_return copy;
}

bridge::Future<void> ZaviraListModel::rename(std::string id, std::string name) {
  return renameNow(std::move(id), std::move(name));
}

bridge::Future<void> ZaviraListModel::renameNow(std::string id, std::string name) {
  const QString trimmed = QString::fromStdString(name).trimmed();
  // "  Office \t" goes on as "Office"; a name of blanks alone ends here, before the store is
  // asked.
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
  // At 299 s the mark is returned, at 300 s it is not; it stays in failures_ either way.
  const auto age = clock_->now() - it->second.at;
  // A mark from the future (the clock went back) is shown as fresh.
  if (age >= kConnectFailureShownFor) return std::nullopt;
  return it->second;
}

}  // namespace vexo::app::tunnels
