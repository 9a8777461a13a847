#pragma once
// Subscription-linked entries: every server of a subscription is a saved
// Clash entry whose `subscriptionItemKey` is the item key of the server's
// link. A refresh turns the fetched server list into a plan of steps on the
// store so that an entry keeps its id (and with it its last use and custom
// name) while its server is renamed, moves to a new link or is briefly gone.
//
//   auto entries = co_await fillMissingEndpointKeys(store, api, subsEntries);
//   auto steps = planSubscriptionEntries(protectedIds, entries, items);
//   auto moved = co_await applySubscriptionPlan(store, subId, steps, clock);
//   // `moved`: old item key -> new item key, for the group model's marks
//
// Also the helpers the automatic-entry sync shares with the refresh.
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <QString>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::bridge {
class CoreApi;
}

namespace vexo::app::tunnels {

class ZaviraStore;

// One fetched server as the plan takes it.
struct SubscriptionServerItem {
  std::string link;         // the share link as fetched
  std::string name;         // the server's name in the subscription
  std::string content;      // the configuration text its entry stores
  std::string endpointKey;  // the core's key of its endpoint; may be empty
  bool operator==(const SubscriptionServerItem&) const = default;
};

// The steps of a plan.
struct RenameEntry {  // same key, new name: displayName becomes `name`
  std::string entryId;
  std::string name;
  bool operator==(const RenameEntry&) const = default;
};
struct RestoreEntry {  // listed again: the removal mark is cleared
  std::string entryId;
  bool operator==(const RestoreEntry&) const = default;
};
struct RekeyEntry {  // the entry stands from now on for `item`
  std::string entryId;
  SubscriptionServerItem item;
  std::string newItemKey;
  bool operator==(const RekeyEntry&) const = default;
};
struct AddEntry {  // a new server: a new entry
  SubscriptionServerItem item;
  std::string itemKey;
  bool operator==(const AddEntry&) const = default;
};
struct DeleteEntry {  // gone: the entry and its text are deleted
  std::string entryId;
  bool operator==(const DeleteEntry&) const = default;
};
struct MarkEntryRemoved {  // gone, but the entry must stay: marked removed now
  std::string entryId;
  bool operator==(const MarkEntryRemoved&) const = default;
};
using EntryPlanStep = std::variant<RenameEntry, RestoreEntry, RekeyEntry, AddEntry, DeleteEntry, MarkEntryRemoved>;

// The item key of a server link: 8 lower-case hex digits of a 32-bit FNV-1a
// over the UTF-16 code units (each cut to its low 8 bits) of the link
// without its fragment, trimmed, without REALITY session parameters.
// Stored keys depend on exactly this rule: never hash UTF-8 here.
QString itemKeyForLink(const QString& link);
// The same for a UTF-8 link.
std::string itemKeyForLink(std::string_view link);

// A REALITY link ("security=reality" among its query parameters) without
// its "sid" and "spx" parameters, which change between fetches; any other
// link unchanged.
QString stripRealitySessionParams(const QString& link);

// The steps that bring a subscription's plain entries (not automatic, in
// the order of `ZaviraStore::readSortedEntries`, endpoint keys filled) in
// line with the fetched items (in fetched order). Ids in `protectedIds`
// are never deleted; they are marked removed instead.
std::vector<EntryPlanStep> planSubscriptionEntries(const std::set<std::string>& protectedIds,
                                                   const std::vector<ZaviraEntry>& entries,
                                                   const std::vector<SubscriptionServerItem>& items);

// Asks the core for the endpoint key of every Clash entry that has none yet
// and stores all answers (the empty text too, so that it is not asked
// again) in one `updateMany`; the entries with the changed ones replaced.
// An entry whose text is missing or unreadable, or whose call fails, is
// left for the next refresh.
bridge::Future<std::vector<ZaviraEntry>> fillMissingEndpointKeys(ZaviraStore& store, const bridge::CoreApi& api,
                                                                 std::vector<ZaviraEntry> entries);

// Where new entry ids come from (a random UUID unless a test says so).
using EntryIdSource = std::function<std::string()>;
std::string newRandomEntryId();

// The item keys a re-key moved: old key -> new key, in plan order.
using MovedItemKeys = std::vector<std::pair<std::string, std::string>>;

// Applies the steps in order, each through the store's lock; the first
// failing step ends it with the store's error (earlier steps stay).
bridge::Future<MovedItemKeys> applySubscriptionPlan(ZaviraStore& store, std::string subscriptionId,
                                                    std::vector<EntryPlanStep> steps,
                                                    std::shared_ptr<common::Clock> clock,
                                                    EntryIdSource newId = newRandomEntryId);

// The keys of a subscription's automatic-group memory: its automatic
// entries (balancers aside), the subscription's own automatic id unless a
// live operator entry stands, then one id per server group and known group.
std::vector<std::string> autoMemoryKeysOf(const std::vector<ZaviraEntry>& entries, const std::string& subscriptionId,
                                          const std::vector<std::string>& serverGroupIds,
                                          const std::vector<std::string>& knownGroupIds);

// The order of a subscription's plain Clash entries for the automatic-entry
// sync: earlier `createdAt` first, equal times by position in the saved
// list (`positions`: id -> index; an unknown id sorts last).
std::map<std::string, std::size_t> entryPositions(const std::vector<ZaviraEntry>& entries);
std::weak_ordering compareByCreationThenPosition(const ZaviraEntry& a, const ZaviraEntry& b,
                                                 const std::map<std::string, std::size_t>& positions);

// The outcome of writing one automatic entry during the sync.
enum class AutoEntryWriteOutcome { current, failed, written };

// The running values of one automatic-entry sync.
struct AutoEntryWrites {
  // The entries as the sync found them, by id.
  explicit AutoEntryWrites(const std::vector<ZaviraEntry>& earlier);

  std::map<std::string, ZaviraEntry> earlier;
  std::set<std::string> handledIds;
  bool written = false;
  std::set<std::string> membersChangedIds;
};

// Notes one write; true when an entry stands under `id` after it.
bool noteAutoEntryWrite(AutoEntryWrites& writes, const std::string& id, const std::vector<std::string>& members,
                        AutoEntryWriteOutcome outcome);

}  // namespace vexo::app::tunnels
