/*
 * Checks the refresh in two layers. Link keys, the plan and the sync helpers are plain functions,
 * so tables of inputs and expected results cover them without a store or an event loop. Applying a
 * plan and filling endpoint keys run against a real store in a temporary directory, with a fake
 * secret storage holding the texts and a settable failure flag. The store fixtures save entries
 * first, wait for the returned future by `runUntil`, then read the store and the secrets back to
 * see what stayed. Steps are written by hand for the apply test, while the two-refresh test joins
 * planner and store.
 */
#include "app/tunnels/store/refresh_plan.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

EntryTime planTestTime(std::int64_t seconds) { return EntryTime{std::chrono::seconds{seconds}}; }

// A subscription server entry of subscription "S".
ClashZaviraEntry serverEntry(std::string id, std::string name, std::optional<std::string> itemKey,
                             std::optional<std::string> endpointKey = std::nullopt) {
  // Subscription, creation time and key fields are set here; the rest keeps its default, so no
  // removal mark is set.
  ClashZaviraEntry e;
  e.id = std::move(id);
  e.displayName = std::move(name);
  // The time is the same for entries built here, so it never tells two of them apart. A test about
  // order sets its own `createdAt`, as `at` does further down.
  e.createdAt = planTestTime(1767225600);
  e.subscriptionId = "S";
  e.subscriptionItemKey = std::move(itemKey);
  // An unset key and an empty one differ: unset means the core was not asked yet, empty means it
  // was asked and had no key.
  e.subscriptionEndpointKey = std::move(endpointKey);
  return e;
}

ClashZaviraEntry removedEntry(ClashZaviraEntry e) {
  // The mark lies 600 seconds before the creation time that `serverEntry` sets. No check compares
  // this value, only whether a mark is there.
  e.removedFromSubAt = planTestTime(1767225000);
  return e;
}

// Without a third argument the item has the empty endpoint key, which matches no entry, so such a
// server can take over an orphan by name only.
SubscriptionServerItem server(std::string link, std::string name, std::string endpointKey = {}) {
  return SubscriptionServerItem{std::move(link), std::move(name), "proxies: [" + name + "]", std::move(endpointKey)};
}

// Expected plans get their keys from the tested function itself, so they say nothing about the
// hash. Fixed hash values are checked by the test below alone.
std::string keyOf(const std::string& link) { return itemKeyForLink(std::string_view(link)); }

// ---- item keys ---------------------------------------------------------

// The expected keys are computed from the rule itself, not from this code:
//   def key(s):
//       h = 0x811C9DC5
//       b = s.encode('utf-16-le')
//       for i in range(0, len(b), 2):
//           h ^= (b[i] | b[i + 1] << 8) & 0xFF
//           h = (h * 0x01000193) & 0xFFFFFFFF
//       return '%08x' % h
// applied to the link without fragment, trimmed, without REALITY sid/spx.
TEST(ItemKeyForLink, FollowsTheUtf16RuleOnTheLinkWithoutFragmentSpaceAndRealitySession) {
  struct Case {
    QString link;
    QString key;
  };
  // The empty link feeds no unit into the hash, so its key is the start value. For "a" the hash is
  // 811c9dc5 ^ 61 = 811c9da4, times 01000193 cut to 32 bits, e40c292c. Rows that share a key are
  // links that must count as one server: c5fcb92b with and without name and outer white space,
  // 133a6747 with and without session values. In the 33140dbe rows a bare `sid` without "=" is
  // dropped as well, and a `sid` behind the "#" goes with the fragment.
  const Case cases[] = {
      {QString(), QStringLiteral("811c9dc5")},
      {QStringLiteral("a"), QStringLiteral("e40c292c")},
      {QStringLiteral("vless://uuid@host.example:443?type=tcp"), QStringLiteral("c5fcb92b")},
      {QStringLiteral("vless://uuid@host.example:443?type=tcp#Server 1"), QStringLiteral("c5fcb92b")},
      {QStringLiteral("  vless://uuid@host.example:443?type=tcp#Другое имя  "), QStringLiteral("c5fcb92b")},
      {QStringLiteral("\tvless://uuid@host.example:443?type=tcp\r\n"), QStringLiteral("c5fcb92b")},
      // Cyrillic: each UTF-16 unit cut to its low byte (UTF-8 gives another key).
      {QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@сервер.рф:8388#Москва"), QStringLiteral("48bcd1cc")},
      {QStringLiteral("trojan://пароль@example.com:443"), QStringLiteral("d9a48f8b")},
      // A surrogate pair is two units.
      {QStringLiteral("😀"), QStringLiteral("a3f4fab8")},
      // REALITY: sid and spx are session values and do not count.
      {QStringLiteral("vless://u@h:443?security=reality&pbk=K"), QStringLiteral("133a6747")},
      {QStringLiteral("vless://u@h:443?security=reality&sid=ab12&spx=%2F&pbk=K"), QStringLiteral("133a6747")},
      {QStringLiteral("vless://u@h:443?sid=ff&security=reality&pbk=K&spx=%2Fx#name"), QStringLiteral("133a6747")},
      {QStringLiteral("vless://u@h:443?security=reality&sid&spx"), QStringLiteral("33140dbe")},
      {QStringLiteral("vless://u@h:443?security=reality#x&sid=1"), QStringLiteral("33140dbe")},
      // Mixed case: the parameter names and the security value compare
      // lower-cased; "SIDX" is another parameter.
      {QStringLiteral("vless://u@h:443?Security=REALITY&SID=9&Spx=x&SIDX=1"), QStringLiteral("d335339e")},
      // Without REALITY a sid is part of the link.
      {QStringLiteral("vless://u@h:443?type=tcp&sid=ab12"), QStringLiteral("0b54b170")},
  };
  for (const auto& c : cases) {
    // Both overloads must agree on a link given as UTF-16 and as UTF-8. The Cyrillic and emoji
    // rows would fail if the second one hashed its bytes as they come.
    EXPECT_EQ(itemKeyForLink(c.link), c.key) << c.link.toStdString();
    EXPECT_EQ(itemKeyForLink(std::string_view(c.link.toStdString())), c.key.toStdString()) << c.link.toStdString();
  }
  // A strip that skipped the check for REALITY would turn these two servers into one.
  EXPECT_NE(keyOf("vless://u@h:443?type=tcp&sid=ab12"), keyOf("vless://u@h:443?type=tcp&sid=cd34"));
}

TEST(StripRealitySessionParams, DropsOnlyTheSessionParametersOfARealityLink) {
  struct Case {
    QString link;
    QString stripped;
  };
  // Parameter names and the security value are compared whole, so `sidecar`, `spxx` and `reality2`
  // match nothing. An empty parameter is kept: "security=reality&&sid=1" splits into
  // "security=reality", "" and "sid=1", and the first two join to "security=reality&".
  const Case cases[] = {
      {QStringLiteral("vless://u@h:443"), QStringLiteral("vless://u@h:443")},
      {QStringLiteral("vless://u@h:443?type=tcp&sid=1"), QStringLiteral("vless://u@h:443?type=tcp&sid=1")},
      {QStringLiteral("vless://u@h:443?security=reality&sid=1&pbk=K&spx=%2F"),
       QStringLiteral("vless://u@h:443?security=reality&pbk=K")},
      {QStringLiteral("v://h?sidecar=1&security=reality&spxx=2"),
       QStringLiteral("v://h?sidecar=1&security=reality&spxx=2")},
      {QStringLiteral("v://h?security=reality&&sid=1"), QStringLiteral("v://h?security=reality&")},
      {QStringLiteral("v://h?security=reality2&sid=1"), QStringLiteral("v://h?security=reality2&sid=1")},
  };
  for (const auto& c : cases) EXPECT_EQ(stripRealitySessionParams(c.link), c.stripped) << c.link.toStdString();
}

// ---- the plan ----------------------------------------------------------

struct PlanCase {
  // Printed with a failing comparison, as the rows run in one loop and nothing else tells which
  // one failed.
  const char* name;
  std::set<std::string> protectedIds;
  // The order counts: it decides which of two entries under one key takes the server, and in which
  // order gone entries are dropped or marked.
  std::vector<ZaviraEntry> entries;
  std::vector<SubscriptionServerItem> items;
  // Compared as a whole list, so a right set of steps in another order fails too.
  std::vector<EntryPlanStep> steps;
};

// Rows for the rules by which an entry finds its server: first by item key, then by an endpoint
// key that one orphan alone holds, then by a name that is unique among orphans and new items. What
// is left over becomes an added, deleted or marked entry. The rows are independent of each other.
std::vector<PlanCase> planCases() {
  const std::string a = "trojan://pw@a.example:443#A";
  const std::string b = "trojan://pw@b.example:443#B";
  // Same name as `a` but another host. The name is in the fragment, which is not hashed, so the
  // key changes because of the host.
  const std::string aMoved = "trojan://pw@a2.example:443#A";
  // This pair differs only in `sid` and `spx` and so has one key. The plain pair below differs in
  // `sid` too, but without REALITY that gives two keys.
  const std::string realityOld = "vless://u@r.example:443?security=reality&sid=01&spx=%2F#R";
  const std::string realityNew = "vless://u@r.example:443?security=reality&sid=02&spx=%2Fz#R";
  const std::string plainSidOld = "vless://u@p.example:443?type=tcp&sid=01#P";
  const std::string plainSidNew = "vless://u@p.example:443?type=tcp&sid=02#P";
  const SubscriptionServerItem itemA = server(a, "A");
  const SubscriptionServerItem itemB = server(b, "B");
  // Three rows need a closer look. With two orphans on endpoint "ep", neither is paired by it; the
  // name "B" then finds entry 2, and entry 1 is deleted. With two entries under one listed key,
  // entry 2 is renamed and entry 1 gets no step, because its key is still listed and it is
  // therefore not gone. In the last row "byname" stands before "byep" in both lists, yet "byep" is
  // re-keyed first, since endpoint matches precede name matches.
  return {
      {"an unchanged list gives an empty plan",
       {},
       {serverEntry("1", "A", keyOf(a)), serverEntry("2", "B", keyOf(b))},
       {itemA, itemB},
       {}},
      {"a new name in the subscription is one rename",
       {},
       {serverEntry("1", "A", keyOf(a))},
       {server("trojan://pw@a.example:443#Amsterdam", "Amsterdam")},
       {RenameEntry{"1", "Amsterdam"}}},
      {"a REALITY link keeps its key when sid and spx change",
       {},
       {serverEntry("1", "R", keyOf(realityOld))},
       {server(realityNew, "R")},
       {}},
      {"without REALITY the sid is part of the key: the same name re-keys",
       {},
       {serverEntry("1", "P", keyOf(plainSidOld))},
       {server(plainSidNew, "P")},
       {RekeyEntry{"1", server(plainSidNew, "P"), keyOf(plainSidNew)}}},
      {"a moved link with the same endpoint re-keys, whatever its name",
       {},
       {serverEntry("1", "A", keyOf(a), "ep-a")},
       {server(aMoved, "Amsterdam 2", "ep-a")},
       {RekeyEntry{"1", server(aMoved, "Amsterdam 2", "ep-a"), keyOf(aMoved)}}},
      {"a moved link with a new endpoint and the same unique name re-keys",
       {},
       {serverEntry("1", "A", keyOf(a), "ep-a")},
       {server(aMoved, "A", "ep-new")},
       {RekeyEntry{"1", server(aMoved, "A", "ep-new"), keyOf(aMoved)}}},
      {"two orphans of one endpoint: no endpoint re-key, the name pairs one",
       {},
       {serverEntry("1", "A", keyOf(a), "ep"), serverEntry("2", "B", keyOf(b), "ep")},
       {server(aMoved, "B", "ep")},
       {RekeyEntry{"2", server(aMoved, "B", "ep"), keyOf(aMoved)}, DeleteEntry{"1"}}},
      {"a name shared by two new items pairs nothing",
       {},
       {serverEntry("1", "A", keyOf(a))},
       {server(aMoved, "A"), server(b, "A")},
       {AddEntry{server(aMoved, "A"), keyOf(aMoved)}, AddEntry{server(b, "A"), keyOf(b)}, DeleteEntry{"1"}}},
      {"a name shared by two orphans pairs nothing",
       {},
       {serverEntry("1", "A", keyOf(a)), serverEntry("2", "A", keyOf(b))},
       {server(aMoved, "A")},
       {AddEntry{server(aMoved, "A"), keyOf(aMoved)}, DeleteEntry{"1"}, DeleteEntry{"2"}}},
      {"empty endpoint keys never pair",
       {},
       {serverEntry("1", "A", keyOf(a), "")},
       {server(aMoved, "Other", "")},
       {AddEntry{server(aMoved, "Other", ""), keyOf(aMoved)}, DeleteEntry{"1"}}},
      {"the running tunnel's gone entry is marked removed, not deleted",
       {"1"},
       {serverEntry("1", "A", keyOf(a)), serverEntry("2", "B", keyOf(b))},
       {},
       {MarkEntryRemoved{"1"}, DeleteEntry{"2"}}},
      {"an entry already marked is not marked again",
       {"1"},
       {removedEntry(serverEntry("1", "A", keyOf(a)))},
       {itemB},
       {AddEntry{itemB, keyOf(b)}}},
      {"a returning server is restored (and renamed first when its name changed)",
       {},
       {removedEntry(serverEntry("1", "A", keyOf(a))), removedEntry(serverEntry("2", "B", keyOf(b)))},
       {itemA, server("trojan://pw@b.example:443#B2", "B2")},
       {RestoreEntry{"1"}, RenameEntry{"2", "B2"}, RestoreEntry{"2"}}},
      {"two fetched servers with one key give one entry",
       {},
       {},
       {server(a, "A"), server("trojan://pw@a.example:443#A again", "A again")},
       {AddEntry{server(a, "A"), keyOf(a)}}},
      {"an entry without item key is always an orphan",
       {},
       {serverEntry("1", "A", std::nullopt), serverEntry("2", "B", std::string())},
       {itemB},
       // The empty key names no server: "B" pairs by its name, "A" is gone.
       {RekeyEntry{"2", itemB, keyOf(b)}, DeleteEntry{"1"}}},
      {"of two entries under one key the last takes the server",
       {},
       {serverEntry("1", "Old", keyOf(a)), serverEntry("2", "Older", keyOf(a))},
       {itemA},
       {RenameEntry{"2", "A"}}},
      {"a WireGuard orphan pairs by name only",
       {},
       {[&] {
         // Built by hand because `serverEntry` makes Clash entries. Its key belongs to the old
         // link, so it is an orphan, and the endpoint key "ep" of the fetched item finds no
         // partner here.
         WireGuardZaviraEntry w;
         w.id = "w";
         w.displayName = "A";
         w.createdAt = planTestTime(1767225600);
         w.subscriptionId = "S";
         w.subscriptionItemKey = keyOf(a);
         return ZaviraEntry(w);
       }()},
       {server(aMoved, "A", "ep")},
       {RekeyEntry{"w", server(aMoved, "A", "ep"), keyOf(aMoved)}}},
      {"steps come in their fixed order",
       {"p"},
       {
           serverEntry("gone", "Gone", keyOf("trojan://pw@gone.example:443")),
           serverEntry("p", "Protected", keyOf("trojan://pw@p.example:443")),
           serverEntry("byname", "N", keyOf("trojan://pw@n-old.example:443"), "ep-n-old"),
           serverEntry("byep", "E", keyOf("trojan://pw@e-old.example:443"), "ep-e"),
           removedEntry(serverEntry("back", "Back", keyOf(b))),
           serverEntry("renamed", "A", keyOf(a)),
       },
       {
           server("trojan://pw@new.example:443", "New"),
           server("trojan://pw@n-new.example:443", "N", "ep-n-new"),
           server("trojan://pw@e-new.example:443", "E moved", "ep-e"),
           server(b, "Back"),
           server("trojan://pw@a.example:443#A1", "A1"),
       },
       {
           RestoreEntry{"back"},
           RenameEntry{"renamed", "A1"},
           RekeyEntry{"byep", server("trojan://pw@e-new.example:443", "E moved", "ep-e"),
                      keyOf("trojan://pw@e-new.example:443")},
           RekeyEntry{"byname", server("trojan://pw@n-new.example:443", "N", "ep-n-new"),
                      keyOf("trojan://pw@n-new.example:443")},
           AddEntry{server("trojan://pw@new.example:443", "New"), keyOf("trojan://pw@new.example:443")},
           DeleteEntry{"gone"},
           MarkEntryRemoved{"p"},
       }},
  };
}

// The text shows only part of a step: a re-key gives its id and new key, an add its name and key.
// Two plans that differ only in an item's content or endpoint key compare unequal and yet print
// alike.
std::string describeStep(const EntryPlanStep& step) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // `T` has to be decayed, as `s` is a const reference and would equal none of the step
        // types. A step type added to the variant needs its own branch here, because the lambda
        // must return a text for whichever type it is given.
        if constexpr (std::is_same_v<T, RenameEntry>) return "rename " + s.entryId + " " + s.name;
        if constexpr (std::is_same_v<T, RestoreEntry>) return "restore " + s.entryId;
        if constexpr (std::is_same_v<T, RekeyEntry>) return "rekey " + s.entryId + " " + s.newItemKey;
        if constexpr (std::is_same_v<T, AddEntry>) return "add " + s.item.name + " " + s.itemKey;
        if constexpr (std::is_same_v<T, DeleteEntry>) return "delete " + s.entryId;
        if constexpr (std::is_same_v<T, MarkEntryRemoved>) return "mark " + s.entryId;
      },
      step);
}

std::string describePlan(const std::vector<EntryPlanStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += describeStep(s) + "; ";
  return out;
}

TEST(PlanSubscriptionEntries, EdgeCases) {
  for (const auto& c : planCases()) {
    const auto steps = planSubscriptionEntries(c.protectedIds, c.entries, c.items);
    // The steps compare by their defaulted equality, so the item inside a re-key or add counts
    // with its link, name, content and endpoint key.
    EXPECT_EQ(steps, c.steps) << c.name << "\n got: " << describePlan(steps) << "\nwant: " << describePlan(c.steps);
  }
}

// ---- sync helpers ------------------------------------------------------

ClashZaviraEntry autoEntry(std::string id, std::string subscription, AutoGroupKind kind, bool removed = false,
                           std::vector<std::string> members = {}) {
  // The item key is the same for automatic entries built here; the tests tell them apart by id.
  ClashZaviraEntry e = serverEntry(std::move(id), "Auto", "vexo-auto");
  // Replaces the "S" that `serverEntry` filled in, so that an entry of a foreign subscription can
  // be built.
  e.subscriptionId = std::move(subscription);
  e.autoGroup = AutoGroupInfo{kind, std::nullopt, 0, std::move(members)};
  if (removed) e = removedEntry(e);
  return e;
}

TEST(AutoMemoryKeysOf, ListsTheSubscriptionsAutomaticKeysOnce) {
  struct Case {
    const char* name;
    std::vector<ZaviraEntry> entries;
    std::vector<std::string> groups;
    std::vector<std::string> known;
    std::vector<std::string> keys;
  };
  // Row one: the plain entry adds nothing, "auto-S" leads, "g1" comes from the server groups, "g2"
  // from the known groups, and the second "g1" is dropped as a repeat. Row two: the operator entry
  // is removed and so not live, but "auto-S" is itself stored and keeps its place after
  // "auto-S~g1" instead of moving to the front. Row three: the live operator entry keeps "auto-S"
  // out, and "g2" is still appended.
  const Case cases[] = {
      {"no automatic entries: the subscription's own key, then the groups",
       {serverEntry("1", "A", "k1")},
       {"g1"},
       {"g2", "g1"},
       {"auto-S", "auto-S~g1", "auto-S~g2"}},
      {"stored entries in list order, balancers and other subscriptions left out",
       {autoEntry("auto-S~g1", "S", AutoGroupKind::operator_, true), autoEntry("auto-S", "S", AutoGroupKind::all),
        autoEntry("auto-S~bx", "S", AutoGroupKind::balancer), autoEntry("auto-T", "T", AutoGroupKind::all)},
       {"g1"},
       {},
       {"auto-S~g1", "auto-S"}},
      {"a live operator entry: no own key in front",
       {autoEntry("auto-S~g1", "S", AutoGroupKind::operator_)},
       {"g1", "g2"},
       {},
       {"auto-S~g1", "auto-S~g2"}},
      {"a removed operator entry: the own key goes in front",
       {autoEntry("auto-S~g1", "S", AutoGroupKind::operator_, true)},
       {},
       {"g3"},
       {"auto-S", "auto-S~g1", "auto-S~g3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(autoMemoryKeysOf(c.entries, "S", c.groups, c.known), c.keys) << c.name;
}

TEST(CompareByCreationThenPosition, EarlierFirstThenListPosition) {
  auto at = [](std::string id, std::int64_t seconds) {
    ClashZaviraEntry e = serverEntry(std::move(id), "x", "k");
    e.createdAt = planTestTime(seconds);
    return ZaviraEntry(e);
  };
  // The positions are late 0, b 1, a 2, early 3. The ids "b" and "a" share the time 100 and stand
  // against the alphabet, so a tie broken by id would show.
  const std::vector<ZaviraEntry> saved = {at("late", 300), at("b", 100), at("a", 100), at("early", 50)};
  const auto positions = entryPositions(saved);
  // Starts with "a" ahead of "b", so the result needs the position rule: `std::sort` does not
  // promise to keep equal elements in order, and the given order is the wrong one anyway.
  std::vector<ZaviraEntry> sorted = {saved[2], saved[0], saved[3], saved[1]};
  // Only "less" may give true. Equal entries must give false both ways, or the comparison is no
  // valid order for `std::sort`.
  std::sort(sorted.begin(), sorted.end(),
            [&](const auto& x, const auto& y) { return compareByCreationThenPosition(x, y, positions) < 0; });
  std::vector<std::string> ids;
  for (const auto& e : sorted) ids.push_back(entryId(e));
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "b", "a", "late"}));
}

TEST(NoteAutoEntryWrite, TellsWhetherAnEntryStandsAndTracksTheSyncsSets) {
  const std::vector<std::string> members = {"1", "2"};
  // Four starting points for a write of members 1 and 2: the same members, fewer members, the same
  // members but removed, and an entry that is no automatic one. The id "new" in the rows below has
  // no earlier entry at all.
  const std::vector<ZaviraEntry> earlier = {
      autoEntry("same", "S", AutoGroupKind::all, false, members),
      autoEntry("other", "S", AutoGroupKind::all, false, {"1"}),
      autoEntry("gone", "S", AutoGroupKind::all, true, members),
      serverEntry("plain", "P", "k"),
  };
  struct Case {
    const char* id;
    AutoEntryWriteOutcome outcome;
    bool stands;
    bool written;
    bool membersChanged;
  };
  // A current or written entry stands in any case. After a failed write the answer depends on what
  // was there before: "same" is still live and stands, "gone" was removed and "new" never existed,
  // so neither does. Members count as changed when they differ from the earlier ones, so "plain",
  // which had no member list, is reported even though nothing was written. A failed write reports
  // no change.
  const Case cases[] = {
      {"same", AutoEntryWriteOutcome::current, true, false, false},
      {"same", AutoEntryWriteOutcome::written, true, true, false},
      {"other", AutoEntryWriteOutcome::written, true, true, true},
      {"new", AutoEntryWriteOutcome::written, true, true, true},
      {"plain", AutoEntryWriteOutcome::current, true, false, true},
      {"same", AutoEntryWriteOutcome::failed, true, false, false},
      {"gone", AutoEntryWriteOutcome::failed, false, false, false},
      {"new", AutoEntryWriteOutcome::failed, false, false, false},
  };
  for (const auto& c : cases) {
    // Fresh values for each row, or the ids and the `written` flag of earlier rows would spoil the
    // exact comparisons.
    AutoEntryWrites writes(earlier);
    EXPECT_EQ(noteAutoEntryWrite(writes, c.id, members, c.outcome), c.stands) << c.id;
    EXPECT_EQ(writes.handledIds, std::set<std::string>{c.id}) << c.id;
    EXPECT_EQ(writes.written, c.written) << c.id;
    EXPECT_EQ(writes.membersChangedIds.contains(c.id), c.membersChanged) << c.id;
  }

  // The running values add up over a sync.
  AutoEntryWrites sync(earlier);
  noteAutoEntryWrite(sync, "same", members, AutoEntryWriteOutcome::current);
  noteAutoEntryWrite(sync, "other", members, AutoEntryWriteOutcome::written);
  // The failed write comes last, which shows that it does not reset `written`. The id still counts
  // as handled, though no entry stands under it.
  noteAutoEntryWrite(sync, "gone", members, AutoEntryWriteOutcome::failed);
  EXPECT_EQ(sync.handledIds, (std::set<std::string>{"gone", "other", "same"}));
  EXPECT_TRUE(sync.written);
  EXPECT_EQ(sync.membersChangedIds, std::set<std::string>{"other"});
}

// ---- on a real store ---------------------------------------------------

class RefreshPlanStoreTest : public ::testing::Test {
 protected:
  // Waits for the future and takes its value. An operation that failed throws from `get()` and so
  // fails the test; tests that expect an error wait for the future themselves.
  template <class T>
  T settle(bridge::Future<T> f) {
    // This cannot be an `ASSERT_TRUE`: a fatal assertion returns without a value, which does not
    // compile in a function returning `T`.
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    if constexpr (!std::is_void_v<T>) return f.get();
    else f.get();
  }
  std::vector<ZaviraEntry> stored() { return settle(store.readAll()); }
  // Gives a copy from a fresh read of the store, so a value taken before a step does not follow
  // later changes.
  std::optional<ZaviraEntry> storedEntry(const std::string& id) {
    for (auto& e : stored())
      if (entryId(e) == id) return e;
    return std::nullopt;
  }
  // The entry goes to the store's list, its text to the secret storage under `zaviraContentKey` of
  // the id. Tests check the two separately.
  void put(const ZaviraEntry& entry, std::string content) { settle(store.save(entry, std::move(content))); }

  QTemporaryDir dir;
  // Shared with the store, so a test can look at the stored texts, erase one, or set `fail` to
  // make the storage refuse.
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  // Must stay below `dir` and `secrets`: members are built in this order and the initializer reads
  // `secrets`. On destruction the store goes before the directory its file lies in.
  ZaviraStore store{[this] { return fs::path(dir.path().toStdString()) / "tunnels.json"; }, secrets};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(RefreshPlanStoreTest, EachStepChangesTheStoreAsItSays) {
  ClashZaviraEntry renamed = serverEntry("ren", "A", "ka");
  renamed.customName = "My server";
  put(renamed, "text-ren");
  put(removedEntry(serverEntry("back", "B", "kb")), "text-back");
  put(serverEntry("mark", "M", "km"), "text-mark");
  put(serverEntry("del", "D", "kd"), "text-del");
  // Marked removed and with an old endpoint key, so that the re-key has both to change: the mark
  // must go and the key must be replaced.
  put(removedEntry(serverEntry("rekey", "R", "kr-old", "ep-old")), "text-rekey");
  put(serverEntry("rekey-ep", "E", "ke-old", "ep-keep"), "text-rekey-ep");

  // Written by hand, with keys that are no hashes of their links. The apply step must store the
  // key the plan gives and not work it out again from the link.
  const std::vector<EntryPlanStep> steps = {
      RenameEntry{"ren", "Amsterdam"},
      RestoreEntry{"back"},
      MarkEntryRemoved{"mark"},
      DeleteEntry{"del"},
      RekeyEntry{"rekey", SubscriptionServerItem{"l", "R new", "text-new", "ep-new"}, "kr-new"},
      RekeyEntry{"rekey-ep", SubscriptionServerItem{"l2", "E", "text-e", ""}, "ke-new"},
      RekeyEntry{"absent", SubscriptionServerItem{"l3", "X", "text-x", ""}, "kx"},
      AddEntry{SubscriptionServerItem{"l4", "New", "text-add", ""}, "kn"},
  };
  int ids = 0;
  // The only add in the plan draws "new-1" from the counter, which lets the checks below find the
  // entry.
  const MovedItemKeys moved = settle(
      applySubscriptionPlan(store, "S", steps, clock, [&] { return "new-" + std::to_string(++ids); }));
  // A re-key step carries only the new key, so the old one comes from the stored entry. The step
  // for "absent" finds no entry: it moves nothing, creates nothing and does not stop the plan, as
  // the add after it still runs.
  EXPECT_EQ(moved, (MovedItemKeys{{"kr-old", "kr-new"}, {"ke-old", "ke-new"}}));

  const auto ren = std::get<ClashZaviraEntry>(*storedEntry("ren"));
  EXPECT_EQ(ren.displayName, "Amsterdam");
  EXPECT_EQ(ren.customName, "My server");  // the user's name survives a refresh

  EXPECT_FALSE(std::get<ClashZaviraEntry>(*storedEntry("back")).removedFromSubAt);
  // The clock's time is cut to microseconds, the unit of the stored times, as a finer rest would
  // make the two unequal.
  EXPECT_EQ(std::get<ClashZaviraEntry>(*storedEntry("mark")).removedFromSubAt,
            std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()));
  EXPECT_FALSE(storedEntry("del"));
  // A deletion has to reach the secret storage as well, or the text would stay behind with no
  // entry that leads to it.
  EXPECT_FALSE(secrets->entries.contains(zaviraContentKey("del")));

  const auto rekey = std::get<ClashZaviraEntry>(*storedEntry("rekey"));
  EXPECT_EQ(rekey.displayName, "R new");
  EXPECT_EQ(rekey.subscriptionItemKey, "kr-new");
  EXPECT_EQ(rekey.subscriptionEndpointKey, "ep-new");
  EXPECT_FALSE(rekey.removedFromSubAt);
  // A re-key replaces the text too, because the entry now stands for another link with its own
  // configuration.
  EXPECT_EQ(secrets->entries[zaviraContentKey("rekey")], "text-new");
  // An empty endpoint key of the item leaves the stored one.
  EXPECT_EQ(std::get<ClashZaviraEntry>(*storedEntry("rekey-ep")).subscriptionEndpointKey, "ep-keep");
  EXPECT_FALSE(storedEntry("absent"));

  const auto added = std::get<ClashZaviraEntry>(*storedEntry("new-1"));
  EXPECT_EQ(added.displayName, "New");
  EXPECT_EQ(added.subscriptionId, "S");
  EXPECT_EQ(added.subscriptionItemKey, "kn");
  // An unset optional does not equal "", so this demands a key that is really stored. It keeps
  // `fillMissingEndpointKeys` from asking the core about this entry.
  EXPECT_EQ(added.subscriptionEndpointKey, "");  // stored even when empty
  EXPECT_EQ(added.createdAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()));
  EXPECT_FALSE(added.previewProxyNames);
  EXPECT_FALSE(added.previewRuleCount);
  EXPECT_EQ(secrets->entries[zaviraContentKey("new-1")], "text-add");
}

TEST_F(RefreshPlanStoreTest, AFailingStepEndsThePlanAndKeepsTheStepsBefore) {
  put(serverEntry("1", "A", "ka"), "t1");
  put(serverEntry("2", "B", "kb"), "t2");
  // The add's text cannot be stored: the rename before it stays, the
  // deletion after it does not run.
  auto applying = applySubscriptionPlan(
      store, "S",
      {RenameEntry{"1", "A2"}, AddEntry{SubscriptionServerItem{"l", "N", "tn", ""}, "kn"}, DeleteEntry{"2"}}, clock,
      [&] {
        // The id is drawn while the add is being applied, so the storage starts to fail only after
        // the rename is through and before the new text is written.
        secrets->fail = true;
        return std::string("n");
      });
  ASSERT_TRUE(runUntil([&] { return applying.ready(); }));
  EXPECT_ANY_THROW(applying.get());
  // Switched off before the store is read back, so that the checks see what the plan left behind
  // and not a storage error.
  secrets->fail = false;
  EXPECT_EQ(std::get<ClashZaviraEntry>(*storedEntry("1")).displayName, "A2");
  EXPECT_TRUE(storedEntry("2"));
  // The list must not keep an entry whose text could not be stored.
  EXPECT_FALSE(storedEntry("n"));
}

TEST_F(RefreshPlanStoreTest, ThePlanOfARefreshKeepsTheProtectedEntryAndItsIdAcrossTwoRefreshes) {
  const std::string a = "trojan://pw@a.example:443#A";
  const std::string b = "trojan://pw@b.example:443#B";
  put(serverEntry("1", "A", keyOf(a)), "ta");
  put(serverEntry("2", "B", keyOf(b)), "tb");
  // Plans from a fresh read on each call, so the second call sees the mark that the first one
  // stored.
  const auto refresh = [&](const std::vector<SubscriptionServerItem>& items) {
    const auto steps = planSubscriptionEntries({"1"}, stored(), items);
    settle(applySubscriptionPlan(store, "S", steps, clock));
    return steps;
  };
  // Entry 1 is missing from the list but protected, so it is marked. The same list again gives no
  // step, as the mark is already there, and its return in the third list only clears the mark.
  EXPECT_EQ(refresh({server(b, "B")}), (std::vector<EntryPlanStep>{MarkEntryRemoved{"1"}}));
  EXPECT_EQ(refresh({server(b, "B")}), std::vector<EntryPlanStep>{});
  EXPECT_EQ(refresh({server(a, "A"), server(b, "B")}), (std::vector<EntryPlanStep>{RestoreEntry{"1"}}));
  EXPECT_FALSE(std::get<ClashZaviraEntry>(*storedEntry("1")).removedFromSubAt);
  // The text is the one first saved: marking leaves it in place, and a restore step has no content
  // to write.
  EXPECT_EQ(secrets->entries[zaviraContentKey("1")], "ta");
}

// Four saved entries, of which only "with-text" qualifies for a question to the core. The others
// each fail one condition: no text, a key already there, not a Clash entry.
class FillEndpointKeysTest : public RefreshPlanStoreTest {
 protected:
  void SetUp() override {
    put(serverEntry("with-text", "A", "ka"), "proxies: [a]");
    put(serverEntry("no-text", "B", "kb"), "");
    // Erased behind the store's back, so the entry stays in the list while its text is missing
    // altogether, which is not the same as an empty text.
    secrets->entries.erase(zaviraContentKey("no-text"));
    put(serverEntry("has-key", "C", "kc", "ep-c"), "proxies: [c]");
    WireGuardZaviraEntry wg;
    wg.id = "wg";
    wg.displayName = "W";
    wg.createdAt = planTestTime(1767225600);
    put(wg, "[Interface]");
  }
  // Reads the entries anew, so a second call starts from the answers the first one stored.
  std::vector<ZaviraEntry> fill() { return settle(fillMissingEndpointKeys(store, core.api(), stored())); }
  // Gives nullopt both for an entry without a key and for an unknown id. Only ids of Clash entries
  // may be passed, as `std::get` throws for another kind.
  std::optional<std::string> endpointKeyOf(const std::vector<ZaviraEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
      if (entryId(e) == id) return std::get<ClashZaviraEntry>(e).subscriptionEndpointKey;
    return std::nullopt;
  }
  FakeCoreApi core;
};

TEST_F(FillEndpointKeysTest, AsksOnlyForClashEntriesWithoutKeyThatHaveATextAndStoresTheAnswers) {
  core.answer(bridge::id::proxy_endpoint_key, std::optional<std::string>("ep-a"));
  const auto entries = fill();
  EXPECT_EQ(core.calls(bridge::id::proxy_endpoint_key), 1);
  // The core is given the stored configuration text, not the link or the id.
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::proxy_endpoint_key)), "proxies: [a]");
  EXPECT_EQ(endpointKeyOf(entries, "with-text"), "ep-a");
  EXPECT_EQ(endpointKeyOf(entries, "no-text"), std::nullopt);
  EXPECT_EQ(endpointKeyOf(entries, "has-key"), "ep-c");
  // The answer must be in the store as well as in the returned list, or the next refresh would ask
  // again.
  EXPECT_EQ(endpointKeyOf(stored(), "with-text"), "ep-a");
  // The returned list is the given one, in its order, with the changed entry replaced.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entryId(entries.front()), "with-text");
}

TEST_F(FillEndpointKeysTest, NoAnswerIsStoredAsTheEmptyKeyAndNotAskedAgain) {
  // The core answers without a key, which must end up as the empty text and not as an unset one.
  core.answer(bridge::id::proxy_endpoint_key, std::optional<std::string>());
  EXPECT_EQ(endpointKeyOf(fill(), "with-text"), "");
  EXPECT_EQ(endpointKeyOf(stored(), "with-text"), "");
  fill();
  // The count covers both fills: the first asked once, the second found the empty key and did not
  // ask.
  EXPECT_EQ(core.calls(bridge::id::proxy_endpoint_key), 1);
}

TEST_F(FillEndpointKeysTest, AFailingCallLeavesTheEntryWithoutKey) {
  core.panic(bridge::id::proxy_endpoint_key, "broken config");
  const auto before = stored();
  const auto entries = fill();
  EXPECT_EQ(endpointKeyOf(entries, "with-text"), std::nullopt);
  // The whole list is compared in encoded form: a failed call must not store an empty key, which
  // would count as an answer and rule out another try.
  EXPECT_EQ(encodeZaviraEntries(stored()), encodeZaviraEntries(before));
}

TEST_F(FillEndpointKeysTest, AnUnreadableTextSkipsTheEntry) {
  core.answer(bridge::id::proxy_endpoint_key, std::optional<std::string>("ep"));
  // Read while the storage still works. `fill()` would do this reading itself, after the failure
  // is switched on, and mix the two cases.
  const auto entries = stored();
  secrets->fail = true;
  auto filling = fillMissingEndpointKeys(store, core.api(), entries);
  ASSERT_TRUE(runUntil([&] { return filling.ready(); }));
  secrets->fail = false;
  EXPECT_EQ(encodeZaviraEntries(filling.get()), encodeZaviraEntries(entries));
  // An answer was prepared, so a call would have shown up as the key "ep". With the text
  // unreadable there is nothing to ask about.
  EXPECT_EQ(core.calls(bridge::id::proxy_endpoint_key), 0);
}

}  // namespace
}  // namespace vexo::app::tunnels
