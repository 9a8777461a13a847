/*
 * Works out how a refreshed subscription's servers map onto the stored entries, and carries the
 * result out. planSubscriptionEntries compares the two sides in memory and returns steps;
 * applySubscriptionPlan runs them one after another against the store and reports the item keys
 * that moved. The hash from itemKeyForLink ties a server to its entry, so it has to come out the
 * same at each refresh. fillMissingEndpointKeys supplies keys that the plan's endpoint matching
 * reads, which makes it useful before planning. The rest lists keys for automatic entries, orders
 * entries by age and notes the outcome of automatic entry writes.
 */
#include "app/tunnels/store/refresh_plan.hpp"

#include <QUuid>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "app/bridge/core_api.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

namespace refresh_plan_detail {

bool markedRemoved(const ZaviraEntry& entry) { return entryRemovedFromSubAt(entry).has_value(); }
const ClashZaviraEntry* asClash(const ZaviraEntry& entry) { return std::get_if<ClashZaviraEntry>(&entry); }

EntryTime entryNow(const common::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.now());
}

}  // namespace refresh_plan_detail

namespace rpd = refresh_plan_detail;

// Drops sid and spx from a link whose query says security=reality, so a new session value does not
// make a new server: x?security=reality&sid=1&type=tcp becomes x?security=reality&type=tcp. The
// other parameters keep their order and spelling. A fragment would count as part of the last
// parameter, which is why itemKeyForLink cuts it off beforehand.
QString stripRealitySessionParams(const QString& link) {
  const qsizetype query = link.indexOf(u'?');
  if (query < 0) return link;
  const QStringList params = link.mid(query + 1).split(u'&');
  const bool reality = std::any_of(params.begin(), params.end(),
                                   [](const QString& p) { return p.toLower() == QStringLiteral("security=reality"); });
  // In a link of another kind, sid and spx are ordinary parameters and stay part of its identity.
  if (!reality) return link;
  QStringList kept;
  for (const QString& p : params) {
    const QString lower = p.toLower();
    const bool session = lower == u"sid" || lower == u"spx" || lower.startsWith(u"sid=") || lower.startsWith(u"spx=");
    if (!session) kept.push_back(p);
  }
  return link.left(query + 1) + kept.join(u'&');
}

// The key leaves out the fragment, so two links that differ only after the # have the same key.
// Surrounding blanks do not count either.
QString itemKeyForLink(const QString& link) {
  const qsizetype fragment = link.indexOf(u'#');
  const QString text = stripRealitySessionParams((fragment < 0 ? link : link.left(fragment)).trimmed());
  // A 32-bit FNV-1a hash over the low byte of each UTF-16 unit, with the product wrapping at 32
  // bits. Entries are stored with these keys, so a change to the hash or to the text it covers
  // would stop them from matching their items by key.
  std::uint32_t hash = 0x811C9DC5u;
  for (const QChar c : text) {
    hash ^= static_cast<std::uint32_t>(c.unicode() & 0xFFu);
    hash *= 0x01000193u;
  }
  // Padded to eight lowercase hex digits, so a hash of 0x1a2b gives 00001a2b and a key is never
  // empty.
  return QStringLiteral("%1").arg(hash, 8, 16, QChar(u'0'));
}

std::string itemKeyForLink(std::string_view link) {
  return itemKeyForLink(QString::fromUtf8(link.data(), static_cast<qsizetype>(link.size()))).toStdString();
}

// Plans without touching the store. The steps come out in a fixed order: renames and restores,
// rekeys, additions, then deletions and marks. The caller chooses which entries take part, since
// whatever is passed in without a matching item is treated as an orphan. The working lists point
// into both arguments, but the returned steps hold copies.
std::vector<EntryPlanStep> planSubscriptionEntries(const std::set<std::string>& protectedIds,
                                                   const std::vector<ZaviraEntry>& entries,
                                                   const std::vector<SubscriptionServerItem>& items) {
  struct Keyed {
    const SubscriptionServerItem* item;
    std::string key;
  };
  // 1. Items by key, the first of a key wins.
  std::vector<Keyed> keyed;
  std::set<std::string> itemKeys;
  for (const auto& item : items) {
    std::string key = itemKeyForLink(std::string_view(item.link));
    if (itemKeys.insert(key).second) keyed.push_back({&item, std::move(key)});
  }
  // 2. Entries by key (none counts as the empty key), the last of a key wins.
  std::map<std::string, const ZaviraEntry*> byKey;
  // The empty key cannot meet an item, because item keys have eight digits. An earlier entry with
  // a repeated key gets no step of its own: it is not found here, and its key keeps it out of the
  // orphans.
  for (const auto& entry : entries) byKey[entrySubscriptionItemKey(entry).value_or("")] = &entry;

  std::vector<EntryPlanStep> steps;
  // 3. Kept servers: new name, back from removal.
  std::vector<const Keyed*> fresh;
  // The new items collected here point into keyed, which must not grow from this point on.
  for (const auto& k : keyed) {
    const auto found = byKey.find(k.key);
    if (found == byKey.end()) {
      fresh.push_back(&k);
      continue;
    }
    const ZaviraEntry& entry = *found->second;
    // An entry can get both steps, when a server comes back under another name.
    if (entryDisplayName(entry) != k.item->name) steps.push_back(RenameEntry{entryId(entry), k.item->name});
    if (rpd::markedRemoved(entry)) steps.push_back(RestoreEntry{entryId(entry)});
  }
  // 4. Orphans: entries whose key no item has (an entry without key always).
  std::vector<const ZaviraEntry*> orphans;
  for (const auto& entry : entries)
    if (!itemKeys.contains(entrySubscriptionItemKey(entry).value_or(""))) orphans.push_back(&entry);

  // A pair made by endpoint is flagged on both sides, so the name pass and the final add and
  // delete passes skip it. Without the flags, a moved server would also be added anew and its
  // entry deleted.
  std::vector<bool> freshUsed(fresh.size(), false);
  std::vector<bool> orphanUsed(orphans.size(), false);
  // Takes positions in orphans and fresh, in that order. The entry keeps its id and takes over the
  // item's content and key, so what refers to the id still finds it.
  const auto rekey = [&](std::size_t orphan, std::size_t item) {
    steps.push_back(RekeyEntry{entryId(*orphans[orphan]), *fresh[item]->item, fresh[item]->key});
    orphanUsed[orphan] = true;
    freshUsed[item] = true;
  };

  // 5.–6. Same endpoint: exactly one orphan and one new item share the key.
  std::map<std::string, std::vector<std::size_t>> freshByEndpoint;
  // An empty endpoint key means that none is known. Grouping by it would pair servers that have
  // nothing in common.
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!fresh[i]->item->endpointKey.empty()) freshByEndpoint[fresh[i]->item->endpointKey].push_back(i);
  // Remembers endpoints in the order in which their first orphan appears, so the steps follow the
  // entries and not the sorted order of the map.
  std::vector<std::string> endpointOrder;
  std::map<std::string, std::vector<std::size_t>> orphansByEndpoint;
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    const ClashZaviraEntry* clash = rpd::asClash(*orphans[i]);
    // An orphan without an endpoint key can still be matched by name below.
    if (!clash || !clash->subscriptionEndpointKey || clash->subscriptionEndpointKey->empty()) continue;
    auto& group = orphansByEndpoint[*clash->subscriptionEndpointKey];
    if (group.empty()) endpointOrder.push_back(*clash->subscriptionEndpointKey);
    group.push_back(i);
  }
  for (const auto& endpoint : endpointOrder) {
    const auto& group = orphansByEndpoint[endpoint];
    const auto match = freshByEndpoint.find(endpoint);
    // Two orphans and one new item on the same endpoint make no pair, as nothing tells which
    // orphan moved. All three go on to the name pass.
    if (group.size() == 1 && match != freshByEndpoint.end() && match->second.size() == 1) {
      rekey(group.front(), match->second.front());
    }
  }

  // 7. Same name, unique among the unused new items and the unused orphans.
  std::map<std::string, std::vector<std::size_t>> freshByName;
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!freshUsed[i]) freshByName[fresh[i]->item->name].push_back(i);
  // Counted once, before any name pair is made. The counts need no correction afterwards, because
  // a pair requires exactly one candidate on each side and so uses its name up.
  std::map<std::string, std::size_t> orphanNameCount;
  for (std::size_t i = 0; i < orphans.size(); ++i)
    if (!orphanUsed[i]) ++orphanNameCount[entryDisplayName(*orphans[i])];
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    if (orphanUsed[i]) continue;
    const std::string& name = entryDisplayName(*orphans[i]);
    const auto match = freshByName.find(name);
    // With two unused orphans called A and one new item called A, no pair is made: the item is
    // added, and both orphans go through the removal pass.
    if (match != freshByName.end() && match->second.size() == 1 && orphanNameCount[name] == 1) {
      rekey(i, match->second.front());
    }
  }

  // 8. New servers.
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!freshUsed[i]) steps.push_back(AddEntry{*fresh[i]->item, fresh[i]->key});
  // 9. Gone servers: deleted, or marked once when protected.
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    if (orphanUsed[i]) continue;
    const ZaviraEntry& entry = *orphans[i];
    // A protected entry that already has the mark gets no step, so the time of its first removal
    // stays.
    if (!protectedIds.contains(entryId(entry))) {
      steps.push_back(DeleteEntry{entryId(entry)});
    } else if (!rpd::markedRemoved(entry)) {
      steps.push_back(MarkEntryRemoved{entryId(entry)});
    }
  }
  return steps;
}

// Asks the core for the endpoint key of entries that have none yet, stores the answers in one
// batch and returns the entries in their old order. The store and the core are used across waits
// and must outlive the work.
bridge::Future<std::vector<ZaviraEntry>> fillMissingEndpointKeys(ZaviraStore& store, const bridge::CoreApi& api,
                                                                 std::vector<ZaviraEntry> entries) {
  std::map<std::string, std::string> found;
  for (const auto& entry : entries) {
    const ClashZaviraEntry* clash = rpd::asClash(entry);
    // An empty key counts as present: it records that the core was asked and found nothing. Only
    // an unset key leads to reading the text.
    if (!clash || clash->subscriptionEndpointKey) continue;
    std::optional<std::string> content;
    auto reading = store.readContent(clash->id);
    try {
      content = co_await reading;
    } catch (const std::exception&) {
      // An unreadable text is asked again at the next refresh.
      continue;
    }
    if (!content) continue;
    try {
      // No key is stored as an empty one, so the entry is passed over next time. If the core
      // throws, nothing is noted and the key stays unset.
      found[clash->id] = api.proxyEndpointKey(*content).value_or("");
    } catch (const std::exception&) {
      // The key only helps to follow a moved server; without it the
      // entry is matched by item key and name alone.
    }
  }
  if (found.empty()) co_return entries;

  std::map<std::string, ZaviraStore::Transform> transforms;
  for (const auto& [id, key] : found) {
    // The transform gets the stored entry, which may have changed since the caller's list was
    // read, and alters just the key. Building on the list's copy could undo such a change.
    transforms.emplace(id, [key](const ZaviraEntry& stored) -> std::optional<ZaviraEntry> {
      const ClashZaviraEntry* clash = rpd::asClash(stored);
      if (!clash) return std::nullopt;
      return clash->copyWith(ClashEntryChanges{.subscriptionEndpointKey = key});
    });
  }
  auto updating = store.updateMany(std::move(transforms));
  const std::map<std::string, ZaviraEntry> changed = co_await updating;
  // Entries that the update did not return keep the caller's version.
  for (auto& entry : entries) {
    const auto it = changed.find(entryId(entry));
    if (it != changed.end()) entry = it->second;
  }
  co_return entries;
}

std::string newRandomEntryId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Runs the steps in plan order and waits for each before starting the next. If a wait throws, the
// steps after it are not run and no moved keys are returned. The result pairs an old item key with
// its new one, for whoever keeps data under those keys.
bridge::Future<MovedItemKeys> applySubscriptionPlan(ZaviraStore& store, std::string subscriptionId,
                                                    std::vector<EntryPlanStep> steps,
                                                    std::shared_ptr<common::Clock> clock, EntryIdSource newId) {
  MovedItemKeys moved;
  for (const auto& step : steps) {
    if (const auto* rename = std::get_if<RenameEntry>(&step)) {
      // The subscription's name: a name the user gave stays in customName.
      auto renaming = store.rename(rename->entryId, rename->name, false);
      co_await renaming;
    } else if (const auto* restore = std::get_if<RestoreEntry>(&step)) {
      // Starts from the entry handed in by the store, not from the one the plan saw.
      auto updating = store.update(restore->entryId, [](const ZaviraEntry& e) -> std::optional<ZaviraEntry> {
        return copyWith(e, EntryChanges{.clearRemovalMark = true});
      });
      co_await updating;
    } else if (const auto* mark = std::get_if<MarkEntryRemoved>(&step)) {
      const EntryTime now = rpd::entryNow(*clock);
      auto updating = store.update(mark->entryId, [now](const ZaviraEntry& e) -> std::optional<ZaviraEntry> {
        return copyWith(e, EntryChanges{.removedFromSubAt = now});
      });
      co_await updating;
    } else if (const auto* gone = std::get_if<DeleteEntry>(&step)) {
      auto removing = store.remove(gone->entryId);
      co_await removing;
    } else if (const auto* rekey = std::get_if<RekeyEntry>(&step)) {
      // The old key as the store had it when the change ran.
      auto oldKey = std::make_shared<std::optional<std::string>>();
      // The transform owns copies of these two and shares oldKey, so what it writes there can be
      // read after the wait even if the store ran a copy of it.
      const SubscriptionServerItem item = rekey->item;
      const std::string newKey = rekey->newItemKey;
      auto updating = store.update(
          rekey->entryId,
          [oldKey, item, newKey](const ZaviraEntry& e) -> std::optional<ZaviraEntry> {
            *oldKey = entrySubscriptionItemKey(e);
            const EntryChanges changes{
                .displayName = item.name, .subscriptionItemKey = newKey, .clearRemovalMark = true};
            if (const ClashZaviraEntry* clash = rpd::asClash(e)) {
              ClashEntryChanges own{.shared = changes};
              // An item without an endpoint key requests no change to the entry's key.
              if (!item.endpointKey.empty()) own.subscriptionEndpointKey = item.endpointKey;
              return clash->copyWith(own);
            }
            return copyWith(e, changes);
          },
          item.content);
      const std::optional<ZaviraEntry> updated = co_await updating;
      // A pair needs an updated entry that had a key and got a different one. An entry that had no
      // key leaves nothing to move.
      if (updated && *oldKey && **oldKey != newKey) moved.emplace_back(**oldKey, newKey);
    } else if (const auto* add = std::get_if<AddEntry>(&step)) {
      ClashZaviraEntry entry;
      entry.id = newId();
      entry.displayName = add->item.name;
      entry.createdAt = rpd::entryNow(*clock);
      entry.subscriptionId = subscriptionId;
      entry.subscriptionItemKey = add->itemKey;
      // Set even when empty, so fillMissingEndpointKeys does not read the text of an entry added
      // here.
      entry.subscriptionEndpointKey = add->item.endpointKey;
      auto saving = store.save(std::move(entry), add->item.content);
      co_await saving;
    }
  }
  co_return moved;
}

// Lists keys without duplicates: matching automatic entries first, then the groups. For a
// subscription whose own id is S and that has no automatic entries, server groups g1 and g2 with
// known groups g2 and g3 give S, S~g1, S~g2, S~g3.
std::vector<std::string> autoMemoryKeysOf(const std::vector<ZaviraEntry>& entries, const std::string& subscriptionId,
                                          const std::vector<std::string>& serverGroupIds,
                                          const std::vector<std::string>& knownGroupIds) {
  std::vector<std::string> keys;
  const auto holds = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  bool liveOperator = false;
  for (const auto& entry : entries) {
    if (!isAutoEntry(entry) || entrySubscriptionId(entry) != subscriptionId) continue;
    const ClashZaviraEntry* clash = rpd::asClash(entry);
    const AutoGroupKind* kind = clash && clash->autoGroup ? &clash->autoGroup->kind : nullptr;
    // Balancer entries add no key and have no say in whether the subscription's own key is listed.
    if (kind && *kind == AutoGroupKind::balancer) continue;
    keys.push_back(entryId(entry));
    // An operator entry marked as removed still adds its id, but it does not count as live.
    if (kind && *kind == AutoGroupKind::operator_ && !rpd::markedRemoved(entry)) liveOperator = true;
  }
  const std::string own = autoEntryId(subscriptionId);
  // The subscription's own key goes to the front unless a live operator entry stands in for it or
  // the list already has it.
  if (!liveOperator && !holds(own)) keys.insert(keys.begin(), own);
  const auto addGroup = [&](const std::string& groupId) {
    std::string key = own + "~" + groupId;
    if (!holds(key)) keys.push_back(std::move(key));
  };
  for (const auto& id : serverGroupIds) addGroup(id);
  for (const auto& id : knownGroupIds) addGroup(id);
  return keys;
}

std::map<std::string, std::size_t> entryPositions(const std::vector<ZaviraEntry>& entries) {
  std::map<std::string, std::size_t> positions;
  // emplace keeps the first position when an id occurs twice.
  for (std::size_t i = 0; i < entries.size(); ++i) positions.emplace(entryId(entries[i]), i);
  return positions;
}

// Older entries come first, and equal times fall back to the place in the list. With three
// distinct ids the places are 0 to 2; an id without a place counts as 3 and sorts after them. Two
// such entries of the same time are equivalent though not equal, hence the weak ordering.
std::weak_ordering compareByCreationThenPosition(const ZaviraEntry& a, const ZaviraEntry& b,
                                                 const std::map<std::string, std::size_t>& positions) {
  if (const auto byTime = entryCreatedAt(a) <=> entryCreatedAt(b); byTime != 0) return byTime;
  const auto position = [&](const ZaviraEntry& e) {
    const auto it = positions.find(entryId(e));
    return it == positions.end() ? positions.size() : it->second;
  };
  return position(a) <=> position(b);
}

AutoEntryWrites::AutoEntryWrites(const std::vector<ZaviraEntry>& entries) {
  // Keeps copies of the entries as they were before the writes, for noteAutoEntryWrite to compare
  // with. Of two entries with one id, the later stays.
  for (const auto& entry : entries) earlier.insert_or_assign(entryId(entry), entry);
}

// Returns whether the entry can be counted on after the attempt. That holds for any outcome but a
// failure, and after a failure if an earlier entry without a removal mark is still there.
bool noteAutoEntryWrite(AutoEntryWrites& writes, const std::string& id, const std::vector<std::string>& members,
                        AutoEntryWriteOutcome outcome) {
  // Noted before the outcome is looked at, so a failed write counts as handled too.
  writes.handledIds.insert(id);
  const auto it = writes.earlier.find(id);
  const ZaviraEntry* before = it == writes.earlier.end() ? nullptr : &it->second;
  if (outcome == AutoEntryWriteOutcome::failed) return before && !rpd::markedRemoved(*before);
  if (outcome == AutoEntryWriteOutcome::written) writes.written = true;
  const ClashZaviraEntry* clash = before ? rpd::asClash(*before) : nullptr;
  // The comparison includes the order, so a, b against b, a is a change. A new entry, or an
  // earlier one without a group, has nothing to compare and is noted as changed. The earlier copy
  // is not replaced, so a second call for the same id compares with the same starting state.
  if (clash && clash->autoGroup && clash->autoGroup->members == members) return true;
  writes.membersChangedIds.insert(id);
  return true;
}

}  // namespace vexo::app::tunnels
