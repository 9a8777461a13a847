/*
 * Runs the lookups over one hand-built list whose entries cover the live, removed, plain, grouped
 * and balancer cases. The helpers build single entries, savedList puts them together, and the
 * table tests compare only ids through idOf, with the case's text as the failure message. Most
 * expectations depend on the list's exact order, group orders and member order, so a change to
 * savedList can shift the answers of several tests at once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"

namespace vexo::app::tunnels {
namespace auto_resolution_test {

// Gives fixed times counted from one base, so entries do not depend on the clock. The lookups ask
// only whether a removal time is set, so 5 and 9 seconds serve equally well.
EntryTime at(std::int64_t seconds) { return EntryTime{std::chrono::seconds{1767225600 + seconds}}; }

ZaviraEntry plain(const std::string& id, const std::string& sub, bool removed = false) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "server " + id;
  e.createdAt = at(0);
  e.subscriptionId = sub;
  e.subscriptionItemKey = "key-" + id;
  if (removed) e.removedFromSubAt = at(5);
  return e;
}

// Uses another alternative of ZaviraEntry, which shows that being a plain entry is not tied to the
// Clash type.
ZaviraEntry wireGuard(const std::string& id, const std::string& sub) {
  WireGuardZaviraEntry e;
  e.id = id;
  e.displayName = "wg " + id;
  e.createdAt = at(0);
  e.subscriptionId = sub;
  return e;
}

// Without a kind autoGroup stays empty, which is the case where autoEntryMembers takes every plain
// entry of the subscription. With one, `order` ranks the entry among its subscription's groups and
// `members` holds the ids in group order.
ZaviraEntry automatic(const std::string& id, const std::string& sub, std::optional<AutoGroupKind> kind,
                      std::int64_t order = 0, std::vector<std::string> members = {}, bool removed = false) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Auto";
  e.createdAt = at(0);
  e.subscriptionId = sub;
  e.subscriptionItemKey = "vexo-auto";
  if (kind) e.autoGroup = AutoGroupInfo{*kind, std::nullopt, order, std::move(members)};
  if (removed) e.removedFromSubAt = at(9);
  return e;
}

// Subscription S: plain p1, p2, the WireGuard w1, the removed pr; its `all`
// entry over p2 and p1, two operator entries listed with the higher order
// first, a live balancer of p1 and a removed one of p2. Subscription T: t1,
// a removed operator entry and a live balancer. Entries without a
// subscription: the plain x and u.
std::vector<ZaviraEntry> savedList(bool withAll = true) {
  std::vector<ZaviraEntry> list{plain("p1", "S"), plain("p2", "S"), wireGuard("w1", "S"), plain("pr", "S", true)};
  // The members run against list order (p2 before p1), so a test can tell group order from list
  // order, and "gone" matches no entry.
  if (withAll) list.push_back(automatic("auto-S", "S", AutoGroupKind::all, 0, {"p2", "p1", "gone"}));
  list.push_back(automatic("auto-S~g1", "S", AutoGroupKind::operator_, 1, {"w1", "p1"}));
  list.push_back(automatic("auto-S~g0", "S", AutoGroupKind::operator_, 0, {"p1", "p2"}));
  list.push_back(automatic("auto-S~bp1", "S", AutoGroupKind::balancer, 0, {"m1", "m2"}));
  list.push_back(automatic("auto-S~bp2", "S", AutoGroupKind::balancer, 1, {"m1", "m2"}, true));
  list.push_back(plain("t1", "T"));
  // The only non-balancer automatic entry of T is removed, which leaves resolveEntry no group
  // entry to fall back on.
  list.push_back(automatic("auto-T~gx", "T", AutoGroupKind::operator_, 0, {"t1"}, true));
  list.push_back(automatic("auto-T~bt1", "T", AutoGroupKind::balancer, 0, {"m1", "m2"}));
  ClashZaviraEntry loose;
  loose.id = "x";
  loose.displayName = "x";
  loose.createdAt = at(0);
  list.push_back(loose);
  return list;
}

// Turns the result into an optional id, so that "none" and a wrong entry both show up in a plain
// comparison.
std::optional<std::string> idOf(const std::optional<ZaviraEntry>& e) {
  if (!e) return std::nullopt;
  return entryId(*e);
}

struct ResolveCase {
  const char* what;
  bool withAll;
  std::optional<std::string> id;
  std::optional<std::string> expected;
  // Checked only when an entry is found; it tells a live answer from a removed entry returned as
  // it was found.
  bool expectRemoved = false;
};

// The ids without an entry show the fallback: "auto-S~gone" belongs to S and does not start with
// "auto-S~b", so the first live group entry answers. That is auto-S, or without it auto-S~g0,
// whose order 0 beats the order 1 of auto-S~g1 although it is listed later.
TEST(AutoResolution, ResolveEntryFindsTheEntryToUseForAStoredId) {
  const ResolveCase cases[] = {
      {"no id", true, std::nullopt, std::nullopt},
      {"a plain entry is itself", true, "p1", "p1"},
      {"a plain WireGuard entry is itself", true, "w1", "w1"},
      {"a live automatic entry is itself", true, "auto-S~g1", "auto-S~g1"},
      {"a live balancer entry is itself", true, "auto-S~bp1", "auto-S~bp1"},
      {"a retired balancer gives its plain source", true, "auto-S~bp2", "p2"},
      {"a gone operator entry gives the all entry", true, "auto-S~gone", "auto-S"},
      {"without an all entry the operator of the lowest order", false, "auto-S~gone", "auto-S~g0"},
      {"a gone all entry gives the lowest operator, never a balancer", false, "auto-S", "auto-S~g0"},
      {"a removed entry with only balancers left is itself", true, "auto-T~gx", "auto-T~gx", true},
      {"a removed plain entry is itself", true, "pr", "pr", true},
      {"an automatic id of a subscription with no entries", true, "auto-U~g1", std::nullopt},
      {"an unknown id", true, "nothing", std::nullopt},
  };
  for (const ResolveCase& c : cases) {
    const auto list = savedList(c.withAll);
    const auto found = resolveEntry(list, c.id);
    EXPECT_EQ(idOf(found), c.expected) << c.what;
    if (found) {
      EXPECT_EQ(entryRemovedFromSubAt(*found).has_value(), c.expectRemoved) << c.what;
    }
  }
}

// Takes one balancer id through its states: removed, it gives the source p2; with the removal time
// cleared, it gives itself.
TEST(AutoResolution, ABalancerIdResolvesToItsSourceUntilTheSyncMakesItLiveAgain) {
  auto list = savedList();
  EXPECT_EQ(idOf(resolveEntry(list, std::string("auto-S~bp2"))), "p2");
  for (ZaviraEntry& e : list) {
    // std::get throws for another alternative, which is fine here because automatic() builds Clash
    // entries.
    if (entryId(e) == "auto-S~bp2") std::get<ClashZaviraEntry>(e).removedFromSubAt.reset();
  }
  EXPECT_EQ(idOf(resolveEntry(list, std::string("auto-S~bp2"))), "auto-S~bp2");
  // Gone from the list altogether, with its source plain: the source's live
  // balancer when there is one, else the source.
  std::erase_if(list, [](const ZaviraEntry& e) { return entryId(e) == "auto-S~bp1"; });
  // With auto-S~bp1 erased the id has no entry, yet its prefix still names p1, and p1 has no
  // balancer left to be preferred.
  EXPECT_EQ(idOf(resolveEntry(list, std::string("auto-S~bp1"))), "p1");
}

struct PickCase {
  const char* what;
  std::string autoId;
  std::optional<std::string> running;
  std::optional<std::string> lastGood;
  std::optional<std::string> expected;
};

// The order of the fallbacks is shown by making the earlier candidates unusable one at a time.
// "auto-S~bpr" is cut to "pr", which is removed, so the answer is none even though p2 is offered
// as both running and last good: a balancer id returns before those are looked at. "auto-S~zz" has
// no entry and so no members, which leaves p1 as the subscription's first plain entry.
TEST(AutoResolution, PickConcreteServerStandsAPlainServerInForAnAutomaticId) {
  const PickCase cases[] = {
      {"the running member", "auto-S", "p2", "p1", "p2"},
      {"a running member that is no plain entry gives the last good one", "auto-S", "auto-S~g0", "p1", "p1"},
      {"a removed running member gives the last good one", "auto-S", "pr", "w1", "w1"},
      {"without candidates the group's first member entry", "auto-S", std::nullopt, std::nullopt, "p2"},
      {"unknown candidates count as none", "auto-S~g1", "ghost", "ghost", "w1"},
      {"a group without members found gives the subscription's first plain entry", "auto-S~zz", std::nullopt,
       std::nullopt, "p1"},
      {"a balancer id gives its source", "auto-S~bp1", "p2", "p2", "p1"},
      {"a balancer id whose source is gone gives none", "auto-S~bq9", "p2", "p2", std::nullopt},
      {"a balancer id whose source is removed gives none", "auto-S~bpr", "p2", "p2", std::nullopt},
      {"an id of no known subscription", "auto-U", "p1", "p1", std::nullopt},
  };
  const auto list = savedList();
  for (const PickCase& c : cases) {
    EXPECT_EQ(idOf(pickConcreteServer(list, c.autoId, c.running, c.lastGood)), c.expected) << c.what;
  }
}

TEST(AutoResolution, MembersPreferenceAndSubscriptionOfAnId) {
  const auto list = savedList();
  // Throws on an unknown id, so a typing slip fails the test instead of passing a wrong entry on.
  const auto find = [&](const std::string& id) {
    for (const ZaviraEntry& e : list)
      if (entryId(e) == id) return e;
    throw std::logic_error("no " + id);
  };
  const auto ids = [](const std::vector<ZaviraEntry>& entries) {
    std::vector<std::string> out;
    for (const ZaviraEntry& e : entries) out.push_back(entryId(e));
    return out;
  };
  // Group order, unknown ids left out; a balancer has no member entries;
  // without a group part every plain entry of the subscription.
  EXPECT_EQ(ids(autoEntryMembers(list, find("auto-S"))), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_TRUE(autoEntryMembers(list, find("auto-S~bp1")).empty());
  // This entry is not in the list; autoEntryMembers reads only its group and subscription. The
  // answer follows list order and leaves out the removed pr.
  EXPECT_EQ(ids(autoEntryMembers(list, automatic("auto-S", "S", std::nullopt))),
            (std::vector<std::string>{"p1", "p2", "w1"}));

  EXPECT_EQ(entryId(preferAutoEntry(list, find("p1"))), "auto-S~bp1");
  EXPECT_EQ(entryId(preferAutoEntry(list, find("p2"))), "p2") << "its balancer is removed";
  EXPECT_EQ(entryId(preferAutoEntry(list, find("x"))), "x") << "no subscription";
  // The removed balancer is returned because its id is the allowed one; two lines up the same
  // entry was passed over.
  EXPECT_EQ(idOf(balancerEntryFor(list, find("p2"), std::string("auto-S~bp2"))), "auto-S~bp2");

  EXPECT_EQ(subscriptionOfAutoId(list, "auto-S"), "S");
  EXPECT_EQ(subscriptionOfAutoId(list, "auto-T~bt1"), "T");
  EXPECT_EQ(subscriptionOfAutoId(list, "auto-Sx"), std::nullopt) << "a prefix of another id is no match";
  EXPECT_EQ(subscriptionOfAutoId(list, "auto-U"), std::nullopt);

  EXPECT_EQ(idOf(livePlainEntryById(list, std::string("w1"))), "w1");
  EXPECT_EQ(livePlainEntryById(list, std::string("pr")), std::nullopt);
  // auto-S is live, but an automatic entry is not a plain one.
  EXPECT_EQ(livePlainEntryById(list, std::string("auto-S")), std::nullopt);
  EXPECT_EQ(livePlainEntryById(list, std::nullopt), std::nullopt);
}

}  // namespace auto_resolution_test
}  // namespace vexo::app::tunnels
