#pragma once
// The lookups that turn a long-held tunnel id (the auto-connect anchor, the
// tray's target, the list's selection) into the entry to use now, over the
// saved list in saved order. Automatic entries come and go with their
// subscription; these find their replacement, prefer a plain entry's live
// balancer entry, and stand a concrete server in for an automatic entry
// when automatic choice is off. Nothing here changes anything; "first"
// always means first in list order.
#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

using ZaviraEntries = std::vector<ZaviraEntry>;

// The live balancer entry built from `entry` (or the one whose id is
// `allowedId`, live or not); none for an entry without a subscription.
std::optional<ZaviraEntry> balancerEntryFor(const ZaviraEntries& entries, const ZaviraEntry& entry,
                                            const std::optional<std::string>& allowedId);
// The entry's live balancer entry, else the entry itself.
ZaviraEntry preferAutoEntry(const ZaviraEntries& entries, const ZaviraEntry& entry);
// The subscription an automatic id belongs to, as long as the subscription
// still has an entry in the list.
std::optional<std::string> subscriptionOfAutoId(const ZaviraEntries& entries, const std::string& id);
// The first entry of that id when it is a plain entry.
std::optional<ZaviraEntry> livePlainEntryById(const ZaviraEntries& entries, const std::optional<std::string>& id);
// The entry to use for a stored id: the entry itself while it is plain or
// a live automatic entry; for a gone automatic entry its balancer source
// (or that source's live balancer entry) or the subscription's first live
// non-balancer automatic entry; else the entry as found (removed) or none.
std::optional<ZaviraEntry> resolveEntry(const ZaviraEntries& entries, const std::optional<std::string>& id);
// A plain server in place of an automatic id (automatic choice off): a
// balancer's source entry; else the running member, the last good member,
// the group's first member, the subscription's first plain entry.
std::optional<ZaviraEntry> pickConcreteServer(const ZaviraEntries& entries, const std::string& autoId,
                                              const std::optional<std::string>& runningMemberId,
                                              const std::optional<std::string>& lastGoodId);
// The plain entries an automatic entry stands for, in its group's order
// (every plain entry of its subscription without a group part; none for a
// balancer, whose members live inside one text).
ZaviraEntries autoEntryMembers(const ZaviraEntries& entries, const ZaviraEntry& autoEntry);

}  // namespace vexo::app::tunnels
