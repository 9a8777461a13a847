/*
 * Reads a list of entries and hands back copies, choosing by id, by subscription and by whether an
 * entry is removed. resolveEntry and pickConcreteServer both start from an id that may have no
 * entry any more, and use subscriptionOfAutoId to tie it to a subscription that still has one. The
 * first may answer with an automatic entry, the second only with a live plain one. No state is
 * kept between calls, so the result depends on the list passed in.
 */
#include "app/tunnels/auto/auto_resolution.hpp"

#include <algorithm>
#include <map>

#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

namespace auto_resolution_detail {

// The pointer leads into `entries` itself and holds only while that vector is unchanged; with
// duplicate ids the earliest entry hides the others.
const ZaviraEntry* firstWithId(const ZaviraEntries& entries, std::string_view id) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const ZaviraEntry& e) { return entryId(e) == id; });
  return it == entries.end() ? nullptr : &*it;
}

bool isLive(const ZaviraEntry& entry) { return !entryRemovedFromSubAt(entry).has_value(); }


}  // namespace auto_resolution_detail

namespace rsl = auto_resolution_detail;

std::optional<ZaviraEntry> balancerEntryFor(const ZaviraEntries& entries, const ZaviraEntry& entry,
                                            const std::optional<std::string>& allowedId) {
  const auto subscription = entrySubscriptionId(entry);
  if (!subscription) return std::nullopt;
  const std::string id = balancerEntryId(*subscription, entryId(entry));
  for (const ZaviraEntry& e : entries) {
    // allowedId lifts only the liveness condition: the entry must still carry the derived id and
    // be automatic. A removed duplicate is passed over, so a later live one can match.
    if (entryId(e) == id && isAutoEntry(e) && (rsl::isLive(e) || (allowedId && *allowedId == id))) return e;
  }
  return std::nullopt;
}

ZaviraEntry preferAutoEntry(const ZaviraEntries& entries, const ZaviraEntry& entry) {
  if (auto balancer = balancerEntryFor(entries, entry, std::nullopt)) return *balancer;
  return entry;
}

// The id itself needs no entry: one entry of the subscription is enough, even a removed or plain
// one. That is how "auto-S~gone" still leads to "S".
std::optional<std::string> subscriptionOfAutoId(const ZaviraEntries& entries, const std::string& id) {
  for (const ZaviraEntry& e : entries) {
    const auto subscription = entrySubscriptionId(e);
    if (!subscription) continue;
    if (matchesItemKey(id, *subscription)) return subscription;
  }
  return std::nullopt;
}

std::optional<ZaviraEntry> livePlainEntryById(const ZaviraEntries& entries, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const ZaviraEntry* found = rsl::firstWithId(entries, *id);
  if (found == nullptr || !isLivePlainEntry(*found)) return std::nullopt;
  return *found;
}

std::optional<ZaviraEntry> resolveEntry(const ZaviraEntries& entries, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const ZaviraEntry* found = rsl::firstWithId(entries, *id);
  // Holds a removed entry back as the last resort, so that a caller still gets something to show
  // or name when no replacement turns up.
  std::optional<ZaviraEntry> asFound;
  if (found != nullptr) {
    if (isLivePlainEntry(*found) || (isAutoEntry(*found) && rsl::isLive(*found))) return *found;
    asFound = *found;
  }
  const auto subscription = subscriptionOfAutoId(entries, *id);
  if (!subscription) return asFound;
  // An empty source id yields the bare prefix, and cutting it off an id leaves the source's id:
  // "auto-S~bp2" without "auto-S~b" is "p2". A source that is missing or not live falls through to
  // the group entries below.
  const std::string balancerPrefix = balancerEntryId(*subscription, "");
  if (id->starts_with(balancerPrefix)) {
    const std::string sourceId = id->substr(balancerPrefix.size());
    const ZaviraEntry* source = rsl::firstWithId(entries, sourceId);
    if (source != nullptr && isLivePlainEntry(*source)) return preferAutoEntry(entries, *source);
  }
  // The order is that of liveAutoEntriesOf. Balancers are skipped because each stands for one
  // source, not for the subscription's servers.
  for (const ZaviraEntry& e : liveAutoEntriesOf(entries, *subscription)) {
    if (!isBalancerEntry(e)) return e;
  }
  return asFound;
}

std::optional<ZaviraEntry> pickConcreteServer(const ZaviraEntries& entries, const std::string& autoId,
                                              const std::optional<std::string>& runningMemberId,
                                              const std::optional<std::string>& lastGoodId) {
  const auto subscription = subscriptionOfAutoId(entries, autoId);
  if (!subscription) return std::nullopt;
  const std::string balancerPrefix = balancerEntryId(*subscription, "");
  // A balancer's members are proxies inside its source's text: the source
  // is the one concrete server, and nothing else stands in for it.
  if (autoId.starts_with(balancerPrefix)) return livePlainEntryById(entries, autoId.substr(balancerPrefix.size()));
  if (auto running = livePlainEntryById(entries, runningMemberId)) return running;
  if (auto lastGood = livePlainEntryById(entries, lastGoodId)) return lastGood;
  for (const ZaviraEntry& e : entries) {
    if (entryId(e) != autoId || !isAutoEntry(e)) continue;
    const ZaviraEntries members = autoEntryMembers(entries, e);
    if (!members.empty()) return members.front();
    // Only the first automatic entry with this id is consulted; if its group yields no members,
    // the search widens to the whole subscription.
    break;
  }
  for (const ZaviraEntry& e : entries) {
    if (isLivePlainEntry(e) && entrySubscriptionId(e) == subscription) return e;
  }
  return std::nullopt;
}

ZaviraEntries autoEntryMembers(const ZaviraEntries& entries, const ZaviraEntry& autoEntry) {
  const auto& group = entryAutoGroup(autoEntry);
  // Must come before the member lookup, since a balancer's member names are not entry ids.
  if (group && group->kind == AutoGroupKind::balancer) return {};
  const auto subscription = entrySubscriptionId(autoEntry);
  const auto ofSubscription = [&](const ZaviraEntry& e) {
    // The check for a set subscription matters: two empty optionals compare equal, so without it
    // an automatic entry lacking a subscription would collect every plain entry lacking one.
    return subscription && isLivePlainEntry(e) && entrySubscriptionId(e) == subscription;
  };
  ZaviraEntries out;
  if (!group) {
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(out), ofSubscription);
    return out;
  }
  std::map<std::string, const ZaviraEntry*> byId;
  for (const ZaviraEntry& e : entries) {
    if (ofSubscription(e)) byId.emplace(entryId(e), &e);
  }
  // Walking the group rather than the list keeps the group's order and drops ids without a live
  // plain entry: {"p2", "p1", "gone"} gives p2, then p1.
  for (const std::string& member : group->members) {
    if (const auto it = byId.find(member); it != byId.end()) out.push_back(*it->second);
  }
  return out;
}

}  // namespace vexo::app::tunnels
