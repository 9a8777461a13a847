#include "app/tunnels/auto/auto_entries.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include <re2/re2.h>

#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

namespace auto_entries_detail {

// Byte-wise matching: the patterns are ASCII, and a provider's text that is
// not valid UTF-8 still matches the same way.
RE2::Options latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& proxyNamePattern() {
  static const RE2 pattern(R"(name:\s*PROXY\b)", latin1Options());
  return pattern;
}

const RE2& autoTypePattern() {
  static const RE2 pattern(R"(type:\s*['"]?vexo-auto\b)", latin1Options());
  return pattern;
}

bool matches(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool containsUrlTest(std::string_view text) { return text.find("url-test") != std::string_view::npos; }

// Whether the stored group part is present and equal to the new one.
bool sameGroup(const std::optional<AutoGroupInfo>& stored, const AutoGroupInfo& fresh) {
  return stored.has_value() && *stored == fresh;
}

std::optional<ZaviraEntry> existingOf(const std::map<std::string, ZaviraEntry>& byId, const std::string& id) {
  const auto it = byId.find(id);
  if (it == byId.end()) return std::nullopt;
  return it->second;
}

// A subscription as the prune sees it: the names of its servers still
// listed, and whether a live operator entry stands.
struct PruneSubscription {
  std::string id;
  std::vector<std::string> names;
  bool liveOperator = false;
};

}  // namespace auto_entries_detail

namespace aed = auto_entries_detail;

// ---- Ids and the marker ----

bool isLivePlainEntry(const ZaviraEntry& entry) {
  return !isAutoEntry(entry) && !entryRemovedFromSubAt(entry).has_value();
}

const std::optional<AutoGroupInfo>& entryAutoGroup(const ZaviraEntry& entry) {
  static const std::optional<AutoGroupInfo> none;
  if (const auto* clash = std::get_if<ClashZaviraEntry>(&entry)) return clash->autoGroup;
  return none;
}

std::string operatorEntryId(std::string_view subscriptionId, std::string_view groupId) {
  return autoEntryId(subscriptionId) + "~" + std::string(groupId);
}

std::string balancerEntryId(std::string_view subscriptionId, std::string_view entryId) {
  return autoEntryId(subscriptionId) + "~b" + std::string(entryId);
}

std::string oneServerGroupKey(std::string_view entryId) { return "server-" + std::string(entryId); }

// ---- Texts ----

bool hasAutoGroup(std::string_view text) {
  if (!aed::matches(aed::proxyNamePattern(), text)) return false;
  return aed::containsUrlTest(text) || aed::matches(aed::autoTypePattern(), text);
}

bool isBalancerSourceText(std::string_view text) {
  return aed::matches(aed::proxyNamePattern(), text) && aed::containsUrlTest(text);
}

bool shouldWrapSingleServer(const ZaviraEntry& entry, std::string_view text, const shell::AppStateModel* model) {
  const auto* clash = std::get_if<ClashZaviraEntry>(&entry);
  if (clash == nullptr || !clash->subscriptionId) return false;
  if (isAutoEntry(entry) || hasAutoGroup(text) || model == nullptr) return false;
  // autoSelectOn() is false where the platform does not run automatic choice.
  return model->autoSelectOn();
}

bridge::ZaviraBackendKind backendKindFor(std::optional<std::int64_t> proxyCount, std::string_view text) {
  if (!proxyCount) return bridge::ZaviraBackendKind::wireguardViaClashRouting;
  if (*proxyCount == 1 || hasAutoGroup(text)) return bridge::ZaviraBackendKind::proxyViaClashRouting;
  return bridge::ZaviraBackendKind::clash;
}

// ---- Orders ----

namespace auto_entries_detail {
int kindRank(const ZaviraEntry& entry) {
  const auto& group = entryAutoGroup(entry);
  if (!group || group->kind == AutoGroupKind::all) return 0;
  return group->kind == AutoGroupKind::operator_ ? 1 : 2;
}
std::int64_t groupOrder(const ZaviraEntry& entry) {
  const auto& group = entryAutoGroup(entry);
  return group ? group->order : 0;
}
}  // namespace auto_entries_detail

bool autoEntryBefore(const ZaviraEntry& a, const ZaviraEntry& b) {
  const int ra = aed::kindRank(a);
  const int rb = aed::kindRank(b);
  if (ra != rb) return ra < rb;
  return aed::groupOrder(a) < aed::groupOrder(b);
}

std::vector<ZaviraEntry> liveAutoEntriesOf(const std::vector<ZaviraEntry>& entries, std::string_view subscriptionId) {
  std::vector<ZaviraEntry> out;
  for (const ZaviraEntry& e : entries) {
    const auto subscription = entrySubscriptionId(e);
    if (isAutoEntry(e) && !entryRemovedFromSubAt(e) && subscription && *subscription == subscriptionId)
      out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), autoEntryBefore);
  return out;
}

std::optional<std::vector<std::string>> markedMembersFilter(const bridge::KeyMemory& memory,
                                                            const std::vector<MemberMarkPair>& pairs) {
  if (!memory.only_marked || memory.marked.empty()) return std::nullopt;
  const std::set<std::string> marked(memory.marked.begin(), memory.marked.end());
  std::vector<std::string> names;
  for (const MemberMarkPair& pair : pairs) {
    if (pair.markKey && marked.contains(*pair.markKey)) names.push_back(pair.name);
  }
  return names;
}

// ---- The service ----

AutoEntries::AutoEntries(ZaviraStore& store, const bridge::CoreApi& api, AutoEntriesHost host,
                         AutoEntriesOptions options)
    : store_(store), api_(api), host_(std::move(host)), options_(std::move(options)) {}

void AutoEntries::log(const std::string& line) const {
  if (options_.log) options_.log("[AutoEntries] " + line);
}

std::vector<std::string> AutoEntries::orderedIds(const std::vector<ZaviraEntry>& entries,
                                                 std::string_view subscriptionId) {
  std::vector<std::string> ids;
  for (const ZaviraEntry& e : liveAutoEntriesOf(entries, subscriptionId)) ids.push_back(entryId(e));
  for (const ZaviraEntry& e : entries) {
    const auto subscription = entrySubscriptionId(e);
    if (isAutoEntry(e) && entryRemovedFromSubAt(e) && subscription && *subscription == subscriptionId) {
      ids.push_back(entryId(e));
    }
  }
  return ids;
}

bridge::Future<std::optional<EntryClasses>> AutoEntries::classifyEntries(std::vector<ClashZaviraEntry> plain) {
  EntryClasses classes;
  for (ClashZaviraEntry& entry : plain) {
    std::optional<std::string> text;
    try {
      auto reading = store_.readContent(entry.id);
      text = co_await reading;
    } catch (...) {
      log(entry.id + ": its content could not be read (" + shell::errorText(std::current_exception()) +
          "); the entries stay as they are");
      co_return std::nullopt;
    }
    if (!text) {
      log(entry.id + ": no content stored; not a member");
      continue;
    }
    if (isBalancerSourceText(*text)) {
      classes.balancerSources.push_back({std::move(entry), std::move(*text)});
      continue;
    }
    // Already an automatic group of its own: neither member nor source.
    if (aed::matches(aed::proxyNamePattern(), *text) && aed::matches(aed::autoTypePattern(), *text)) continue;
    std::uint64_t count = 0;
    try {
      auto counting = api_.countProxiesInYaml(*text);
      count = co_await counting;
    } catch (...) {
      log(entry.id + ": its proxies could not be counted (" + shell::errorText(std::current_exception()) +
          "); the entries stay as they are");
      co_return std::nullopt;
    }
    if (count == 1) classes.singleServers.push_back({std::move(entry), std::move(*text)});
  }
  co_return classes;
}

bridge::Future<bool> AutoEntries::writeEntry(std::optional<ZaviraEntry> existing, std::string id,
                                             std::string subscriptionId, std::string yaml, AutoGroupInfo info) {
  std::optional<std::string> stored;
  const bool existingClash = existing && std::holds_alternative<ClashZaviraEntry>(*existing);
  if (existingClash) {
    auto reading = store_.readContent(id);
    stored = co_await reading;
    const auto& clash = std::get<ClashZaviraEntry>(*existing);
    if (stored == yaml && !clash.removedFromSubAt && clash.displayName == kAutoDisplayName &&
        clash.subscriptionItemKey == std::string(kAutoItemKey) && aed::sameGroup(clash.autoGroup, info)) {
      co_return false;
    }
    // The user's custom name, the last use and the previews stay.
    ZaviraStore::Transform transform = [info](const ZaviraEntry& current) -> std::optional<ZaviraEntry> {
      const auto* clash = std::get_if<ClashZaviraEntry>(&current);
      if (clash == nullptr) return std::nullopt;
      ClashZaviraEntry next = *clash;
      next.autoGroup = info;
      next.removedFromSubAt.reset();
      next.subscriptionItemKey = std::string(kAutoItemKey);
      next.displayName = std::string(kAutoDisplayName);
      return next;
    };
    std::optional<std::string> content;
    if (stored != yaml) content = yaml;
    auto updating = store_.update(id, std::move(transform), std::move(content));
    const std::optional<ZaviraEntry> updated = co_await updating;
    if (updated) co_return true;
  }
  ClashZaviraEntry fresh;
  fresh.id = id;
  fresh.displayName = std::string(kAutoDisplayName);
  fresh.createdAt = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock->now());
  fresh.subscriptionId = subscriptionId;
  fresh.subscriptionItemKey = std::string(kAutoItemKey);
  fresh.autoGroup = std::move(info);
  auto saving = store_.save(std::move(fresh), std::move(yaml));
  co_await saving;
  co_return true;
}

bridge::Future<AutoEntryWriteOutcome> AutoEntries::buildAndWrite(std::optional<ZaviraEntry> existing, std::string id,
                                                                 std::string subscriptionId, AutoGroupInfo info,
                                                                 YamlBuilder builder,
                                                                 std::vector<MemberMarkPair> pairs) {
  bridge::KeyMemory memory;
  try {
    auto loading = api_.autoMemoryLoad(id);
    memory = co_await loading;
  } catch (...) {
    log(id + ": its marks could not be read (" + shell::errorText(std::current_exception()) +
        "); the entry stays as it is");
    co_return AutoEntryWriteOutcome::failed;
  }
  const auto filter = markedMembersFilter(memory, pairs);
  std::string yaml;
  try {
    auto building = builder(filter);
    yaml = co_await building;
  } catch (...) {
    log("the group of " + id + " could not be built: " + shell::errorText(std::current_exception()));
    co_return AutoEntryWriteOutcome::failed;
  }
  auto writing = writeEntry(std::move(existing), id, std::move(subscriptionId), std::move(yaml), std::move(info));
  const bool written = co_await writing;
  co_return written ? AutoEntryWriteOutcome::written : AutoEntryWriteOutcome::current;
}

bridge::Future<AutoEntryWriteOutcome> AutoEntries::writeGroupEntry(std::optional<ZaviraEntry> existing, std::string id,
                                                                   std::string subscriptionId,
                                                                   std::vector<EntryWithText> members,
                                                                   AutoGroupInfo info) {
  std::vector<MemberMarkPair> pairs;
  std::vector<bridge::SubscriptionEntry> configs;
  for (const EntryWithText& member : members) {
    pairs.push_back({member.entry.id, member.entry.subscriptionItemKey});
    configs.push_back({member.entry.id, member.text});
  }
  YamlBuilder builder = [api = &api_, id,
                         configs = std::move(configs)](const std::optional<std::vector<std::string>>& filter) {
    return api->buildAutoGroupYaml(id, configs, filter);
  };
  return buildAndWrite(std::move(existing), std::move(id), std::move(subscriptionId), std::move(info),
                       std::move(builder), std::move(pairs));
}

bridge::Future<bool> AutoEntries::retireEntry(ZaviraEntry entry, std::optional<std::string> keepId) {
  const std::string id = entryId(entry);
  const std::optional<std::string> active = host_.activeZaviraId ? host_.activeZaviraId() : std::nullopt;
  if (id != keepId && id != active) {
    auto removing = store_.remove(id);
    co_await removing;
    co_return true;
  }
  // The tunnel in use keeps its entry, marked removed, until it is let go.
  if (entryRemovedFromSubAt(entry)) co_return false;
  auto reading = store_.readContent(id);
  const std::optional<std::string> text = co_await reading;
  if (text && std::holds_alternative<ClashZaviraEntry>(entry)) {
    const EntryTime now = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock->now());
    auto updating = store_.update(id, [now](const ZaviraEntry& current) -> std::optional<ZaviraEntry> {
      ZaviraEntry next = current;
      std::visit([now](auto& e) { e.removedFromSubAt = now; }, next);
      return next;
    });
    co_await updating;
    co_return true;
  }
  auto removing = store_.remove(id);
  co_await removing;
  co_return true;
}

bridge::Future<AutoEntrySyncResult> AutoEntries::syncOne(std::string subscriptionId, std::vector<ZaviraEntry> entries,
                                                         std::optional<std::string> keepId, bool autoChoiceOn) {
  // 1. The subscription's automatic entries (live or removed) by id, in
  //    list order; its plain Clash entries with their list positions.
  std::vector<ZaviraEntry> existingAuto;
  std::map<std::string, ZaviraEntry> existingById;
  std::vector<std::pair<std::size_t, ClashZaviraEntry>> plain;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZaviraEntry& e = entries[i];
    if (entrySubscriptionId(e) != subscriptionId) continue;
    if (isAutoEntry(e)) {
      if (existingById.emplace(entryId(e), e).second) existingAuto.push_back(e);
      continue;
    }
    const auto* clash = std::get_if<ClashZaviraEntry>(&e);
    if (clash != nullptr && !clash->removedFromSubAt) plain.emplace_back(i, *clash);
  }
  // 2. Oldest first; equal times keep their list order.
  const auto positions = entryPositions(entries);
  std::stable_sort(plain.begin(), plain.end(), [&](const auto& a, const auto& b) {
    return compareByCreationThenPosition(a.second, b.second, positions) < 0;
  });

  AutoEntryWrites writes(existingAuto);
  AutoEntrySyncResult result;
  // 3. Off, or nothing to group: every automatic entry goes.
  if (!autoChoiceOn || plain.empty()) {
    for (const ZaviraEntry& e : existingAuto) {
      auto retiring = retireEntry(e, keepId);
      const bool retired = co_await retiring;
      if (retired) result.changed = true;
    }
    co_return result;
  }

  // 4. The texts and counts; any failure leaves the subscription as it is.
  std::vector<ClashZaviraEntry> ordered;
  for (auto& [position, entry] : plain) ordered.push_back(std::move(entry));
  auto classifying = classifyEntries(std::move(ordered));
  const std::optional<EntryClasses> classes = co_await classifying;
  if (!classes) co_return AutoEntrySyncResult{};
  const std::vector<EntryWithText>& singles = classes->singleServers;

  // 5. The declared groups matter only with two servers to group.
  std::vector<DeclaredServerGroup> groups;
  if (singles.size() >= 2 && host_.declaredGroups) {
    std::exception_ptr failure;
    try {
      auto reading = host_.declaredGroups(subscriptionId);
      groups = co_await reading;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log(subscriptionId + ": its declared groups could not be read (" + shell::errorTypeName(failure) +
          "); its entries stay as they are");
      co_return AutoEntrySyncResult{};
    }
  }

  // 6. The single servers by item key (the first of a key wins).
  std::map<std::string, const EntryWithText*> byItemKey;
  for (const EntryWithText& single : singles) {
    if (single.entry.subscriptionItemKey) byItemKey.emplace(*single.entry.subscriptionItemKey, &single);
  }

  // 7. One operator entry per declared group of two or more known servers.
  bool operatorStands = false;
  for (std::size_t j = 0; j < groups.size(); ++j) {
    const DeclaredServerGroup& group = groups[j];
    std::vector<EntryWithText> members;
    std::set<std::string> seen;
    for (const std::string& key : group.memberItemKeys) {
      const auto it = byItemKey.find(key);
      if (it == byItemKey.end() || !seen.insert(it->second->entry.id).second) continue;
      members.push_back(*it->second);
    }
    const std::string id = operatorEntryId(subscriptionId, group.id);
    if (members.size() < 2 || writes.handledIds.contains(id)) continue;
    AutoGroupInfo info;
    info.kind = AutoGroupKind::operator_;
    info.name = group.name;
    info.order = static_cast<std::int64_t>(j);
    for (const EntryWithText& m : members) info.members.push_back(m.entry.id);
    const std::vector<std::string> memberIds = info.members;
    auto writing = writeGroupEntry(aed::existingOf(existingById, id), id, subscriptionId, std::move(members),
                                   std::move(info));
    const AutoEntryWriteOutcome outcome = co_await writing;
    if (noteAutoEntryWrite(writes, id, memberIds, outcome)) operatorStands = true;
  }

  // 8. Without an operator entry: one entry over every single server.
  if (!operatorStands && singles.size() >= 2) {
    const std::string id = autoEntryId(subscriptionId);
    AutoGroupInfo info;
    info.kind = AutoGroupKind::all;
    for (const EntryWithText& s : singles) info.members.push_back(s.entry.id);
    const std::vector<std::string> memberIds = info.members;
    auto writing = writeGroupEntry(aed::existingOf(existingById, id), id, subscriptionId, singles, std::move(info));
    const AutoEntryWriteOutcome outcome = co_await writing;
    noteAutoEntryWrite(writes, id, memberIds, outcome);
  }

  // 9. One balancer entry per source whose group has two or more members.
  for (std::size_t i = 0; i < classes->balancerSources.size(); ++i) {
    const EntryWithText& source = classes->balancerSources[i];
    const std::string id = balancerEntryId(subscriptionId, source.entry.id);
    std::vector<bridge::AutoBalancerMember> members;
    std::exception_ptr failure;
    try {
      auto listing = api_.autoBalancerMembers(source.text);
      members = co_await listing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log(id + ": the balancer's members could not be read (" + shell::errorText(failure) +
          "); the entry stays as it is");
      writes.handledIds.insert(id);
      continue;
    }
    if (members.size() < 2) continue;
    AutoGroupInfo info;
    info.kind = AutoGroupKind::balancer;
    info.name = entryTitle(source.entry);
    info.order = static_cast<std::int64_t>(i);
    std::vector<MemberMarkPair> pairs;
    for (const bridge::AutoBalancerMember& m : members) {
      info.members.push_back(m.id);
      pairs.push_back({m.id, m.endpoint_key.empty() ? std::nullopt : std::optional<std::string>(m.endpoint_key)});
    }
    const std::vector<std::string> memberIds = info.members;
    YamlBuilder builder = [api = &api_, id, text = source.text](const std::optional<std::vector<std::string>>& filter) {
      return api->buildBalancerAutoYaml(id, text, filter);
    };
    auto writing = buildAndWrite(aed::existingOf(existingById, id), id, subscriptionId, std::move(info),
                                 std::move(builder), std::move(pairs));
    const AutoEntryWriteOutcome outcome = co_await writing;
    noteAutoEntryWrite(writes, id, memberIds, outcome);
  }

  // 10. Whatever this run did not handle is no longer wanted.
  for (const ZaviraEntry& e : existingAuto) {
    if (writes.handledIds.contains(entryId(e))) continue;
    auto retiring = retireEntry(e, keepId);
    const bool retired = co_await retiring;
    if (retired) result.changed = true;
  }
  result.changed = result.changed || writes.written;
  result.changedIds = std::move(writes.membersChangedIds);
  co_return result;
}

bridge::Future<void> AutoEntries::pruneMemory(std::vector<ZaviraEntry> entries) {
  // 1. Per subscription, in order of first appearance: the servers still
  //    listed, and whether a live operator entry stands.
  std::vector<aed::PruneSubscription> subscriptions;
  std::map<std::string, std::size_t> indexOf;
  for (const ZaviraEntry& e : entries) {
    const auto subscription = entrySubscriptionId(e);
    if (!subscription) continue;
    auto [it, added] = indexOf.emplace(*subscription, subscriptions.size());
    if (added) subscriptions.push_back({*subscription, {}, false});
    aed::PruneSubscription& s = subscriptions[it->second];
    if (isLivePlainEntry(e)) s.names.push_back(proxyMemberName(entryId(e)));
    const auto& group = entryAutoGroup(e);
    if (isAutoEntry(e) && !entryRemovedFromSubAt(e) && group && group->kind == AutoGroupKind::operator_) {
      s.liveOperator = true;
    }
  }
  // 2. Every automatic entry keeps its own key.
  std::vector<bridge::AutoMemoryKeep> keep;
  std::set<std::string> kept;
  for (const ZaviraEntry& e : entries) {
    const auto subscription = entrySubscriptionId(e);
    if (!isAutoEntry(e) || !subscription || !kept.insert(entryId(e)).second) continue;
    bridge::AutoMemoryKeep item{entryId(e), {}};
    if (const auto& group = entryAutoGroup(e)) {
      for (const std::string& member : group->members) item.members.push_back(proxyMemberName(member));
    } else {
      item.members = subscriptions[indexOf.at(*subscription)].names;
    }
    keep.push_back(std::move(item));
  }
  // 3. The keys the subscription may use again: its `all` key while no
  //    operator entry stands, and its declared and known groups.
  for (const aed::PruneSubscription& s : subscriptions) {
    if (!s.liveOperator && kept.insert(autoEntryId(s.id)).second) keep.push_back({autoEntryId(s.id), s.names});
    std::vector<std::string> groupIds;
    if (host_.keptGroupIds) {
      std::exception_ptr failure;
      try {
        auto reading = host_.keptGroupIds(s.id);
        groupIds = co_await reading;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        log(s.id + ": its declared groups could not be read (" + shell::errorTypeName(failure) +
            "); the memory is not pruned now");
        co_return;
      }
    }
    for (const std::string& g : groupIds) {
      const std::string key = operatorEntryId(s.id, g);
      if (kept.insert(key).second) keep.push_back({key, s.names});
    }
  }
  // 4. A failed prune only leaves more memory than needed.
  try {
    auto pruning = api_.autoMemoryPrune(bridge::prune_argument(keep));
    co_await pruning;
  } catch (...) {
    log("the memory of entries and servers that are gone could not be pruned: " +
        shell::errorText(std::current_exception()));
  }
}

bridge::Future<std::optional<std::vector<ZaviraEntry>>> AutoEntries::pruneAfterSync(std::vector<ZaviraEntry> entries,
                                                                                    bool reread) {
  if (reread) {
    std::exception_ptr failure;
    try {
      auto reading = store_.readAll();
      entries = co_await reading;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log("the tunnels could not be read to prune the memory: " + shell::errorText(failure));
      co_return std::nullopt;
    }
  }
  auto pruning = pruneMemory(entries);
  co_await pruning;
  co_return entries;
}

bridge::Future<std::pair<AutoEntrySyncResult, std::vector<ZaviraEntry>>> AutoEntries::syncSubscriptionTask(
    std::string subscriptionId, std::optional<std::string> keepId, bool autoChoiceOn) {
  auto reading = store_.readAll();
  std::vector<ZaviraEntry> entries = co_await reading;
  auto syncing = syncOne(subscriptionId, entries, keepId, autoChoiceOn);
  AutoEntrySyncResult result = co_await syncing;
  auto pruning = pruneAfterSync(entries, result.changed);
  std::optional<std::vector<ZaviraEntry>> used = co_await pruning;
  if (used) entries = std::move(*used);
  co_return std::pair{std::move(result), std::move(entries)};
}

bridge::Future<void> AutoEntries::runChangeHook() {
  if (!host_.changed) co_return;
  std::exception_ptr failure;
  try {
    auto hook = host_.changed();
    co_await hook;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log("the change hook failed: " + shell::errorText(failure));
}

bridge::Future<AutoEntries::SubscriptionSync> AutoEntries::syncSubscription(std::string subscriptionId,
                                                                            std::optional<std::string> keepId,
                                                                            bool autoChoiceOn) {
  auto running = serial([this, subscriptionId, keepId, autoChoiceOn] {
    return syncSubscriptionTask(subscriptionId, keepId, autoChoiceOn);
  });
  std::pair<AutoEntrySyncResult, std::vector<ZaviraEntry>> done = co_await running;
  AutoEntrySyncResult& result = done.first;
  const std::vector<ZaviraEntry>& entries = done.second;
  if (result.changed) {
    auto hook = runChangeHook();
    co_await hook;
  }
  co_return SubscriptionSync{orderedIds(entries, subscriptionId), std::move(result.changedIds)};
}

bridge::Future<void> AutoEntries::syncAllNow(std::optional<std::string> keepId, bool autoChoiceOn) {
  auto reading = store_.readAll();
  const std::vector<ZaviraEntry> entries = co_await reading;
  std::vector<std::string> subscriptions;
  std::set<std::string> seen;
  for (const ZaviraEntry& e : entries) {
    if (const auto s = entrySubscriptionId(e); s && seen.insert(*s).second) subscriptions.push_back(*s);
  }
  bool changedOrFailed = false;
  std::exception_ptr firstFailure;
  for (const std::string& subscription : subscriptions) {
    std::exception_ptr failure;
    try {
      auto syncing = syncOne(subscription, entries, keepId, autoChoiceOn);
      const AutoEntrySyncResult result = co_await syncing;
      if (result.changed) changedOrFailed = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log("subscription " + subscription + ": " + shell::errorText(failure));
      if (!firstFailure) firstFailure = failure;
      changedOrFailed = true;
    }
  }
  auto pruning = pruneAfterSync(entries, changedOrFailed);
  co_await pruning;
  if (changedOrFailed) {
    auto hook = runChangeHook();
    co_await hook;
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
  lastFullSync_ = options_.clock->now();
}

bridge::Future<void> AutoEntries::syncAll(std::optional<std::string> keepId, bool autoChoiceOn) {
  return serial([this, keepId, autoChoiceOn] { return syncAllNow(keepId, autoChoiceOn); });
}

bridge::Future<void> AutoEntries::syncAllThrottled(std::optional<std::string> keepId, bool autoChoiceOn) {
  if (autoChoiceOn && lastFullSync_ && options_.clock->now() - *lastFullSync_ < options_.fullSyncInterval) {
    return shell::settledFuture();
  }
  return syncAll(std::move(keepId), autoChoiceOn);
}

bridge::Future<void> AutoEntries::pruneAlone() {
  return serial([this] { return pruneFresh(); });
}

bridge::Future<void> AutoEntries::pruneFresh() {
  auto pruning = pruneAfterSync({}, true);
  co_await pruning;
}

}  // namespace vexo::app::tunnels
