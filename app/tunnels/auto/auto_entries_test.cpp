/*
 * Drives the sync of automatic entries against a tunnels.json in a temporary directory, a fake
 * secure store, a fake core with canned answers and a clock moved by hand. A test usually seeds
 * the list, changes what the host callbacks or the core will answer, starts a sync and waits for
 * its future while the event loop runs. It then compares the stored ids, groups and texts, the log
 * lines and how often the core was called. Core call counts and log lines add up within a test, so
 * some checks compare with a count taken earlier. The last part checks the plain helper functions
 * for texts, ids and wrapping, and the sync at start-up.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_selection.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {
namespace auto_entries_test {

namespace fs = std::filesystem;
namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;
using Names = std::vector<std::string>;

// No group named PROXY in it, so it passes for a plain server; with the fixture's answer it counts
// as one proxy.
const std::string kSingle = "proxies:\n  - {name: one, type: trojan, server: a.example, port: 443}\n";
// A PROXY group of type url-test makes an entry with this text the source of a balancer entry, not
// a member of the subscription's group.
const std::string kBalancer =
    "proxies: [a, b]\nproxy-groups:\n  - name: PROXY\n    type: url-test\n    proxies: [a, b]\n";
// The type is quoted on purpose: the text must be recognised as automatic although the word is not
// bare.
const std::string kOwnAuto = "proxy-groups:\n  - name: PROXY\n    type: 'vexo-auto'\n";
// This and the next text differ in their last line, so a stored text shows which of the two
// builders made it.
const std::string kGroupYaml = "proxy-groups:\n  - name: PROXY\n    type: vexo-auto\n# built\n";
const std::string kBalancerYaml = "proxy-groups:\n  - name: PROXY\n    type: vexo-auto\n# balancer\n";

// Runs the event loop until the future is ready, then hands out its value. get() throws when the
// future failed, so tests that expect a failure wait with runUntil and look at the future
// themselves.
template <class T>
T settle(const bridge::Future<T>& f) {
  EXPECT_TRUE(runUntil([&] { return f.ready(); }));
  return f.get();
}

// Offsets from one fixed moment; the tests care about their order and about getting the same value
// back.
EntryTime at(std::int64_t seconds) { return EntryTime{std::chrono::seconds{1767225600 + seconds}}; }

// The item key is always "key-" plus the id, so a declared group or a mark that names "key-c"
// means the server "c".
ClashZaviraEntry server(const std::string& entryId, std::int64_t created, const std::string& sub = "S") {
  ClashZaviraEntry e;
  e.id = entryId;
  e.displayName = "server " + entryId;
  e.createdAt = at(created);
  e.subscriptionId = sub;
  e.subscriptionItemKey = "key-" + entryId;
  return e;
}

// Created at -100, before the servers of these tests, so a creation time that survives a sync can
// be told from a new one. Name and item key are those the sync itself gives to the entry for all
// servers.
ClashZaviraEntry autoEntry(const std::string& entryId, AutoGroupInfo info, const std::string& sub = "S") {
  ClashZaviraEntry e;
  e.id = entryId;
  e.displayName = "Auto";
  e.createdAt = at(-100);
  e.subscriptionId = sub;
  e.subscriptionItemKey = "vexo-auto";
  e.autoGroup = std::move(info);
  return e;
}

// The member order counts: the expected group is compared as a list, not as a set.
AutoGroupInfo allOf(Names members) { return AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, std::move(members)}; }

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Name, title and key all differ, so a test shows which one is used: groups and filters hold the
// name, marks hold the key.
bridge::AutoBalancerMember member(const std::string& name, const std::string& key) {
  return {name, "title " + name, "trojan", key, "proxies: []"};
}

class AutoEntriesTest : public ::testing::Test {
 protected:
  // Defaults for a quiet run: a counted text holds one proxy, nothing is marked and both builders
  // succeed. Tests override single answers later.
  AutoEntriesTest() {
    core.answer(id::count_proxies_in_yaml, std::uint64_t{1});
    core.answer(id::auto_memory_load, bridge::KeyMemory{});
    core.answer(id::build_auto_group_yaml, kGroupYaml);
    core.answer(id::build_balancer_auto_yaml, kBalancerYaml);
    core.answer(id::auto_balancer_members,
                std::vector<bridge::AutoBalancerMember>{member("m1", "k1"), member("m2", "k2")});
  }

  fs::path file() const { return fs::path(dir.path().toStdString()) / "tunnels.json"; }
  // The list as stored, with each entry's text under its secure-store key.
  void seed(const std::vector<std::pair<ZaviraEntry, std::optional<std::string>>>& list) {
    std::vector<ZaviraEntry> entries;
    for (const auto& [entry, text] : list) {
      entries.push_back(entry);
      // An entry given without a text gets no secret at all, which is how a test makes an entry
      // whose content is missing.
      if (text) secrets->entries[zaviraContentKey(entryId(entry))] = *text;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the store reads it.
    std::ofstream(file()) << encodeZaviraEntries(entries);
  }
  std::vector<ZaviraEntry> stored() { return settle(store.readAll()); }
  // std::get throws if the entry under this id is a WireGuard one, so a lookup also proves the
  // kind of the entry.
  std::optional<ClashZaviraEntry> storedClash(const std::string& entryId) {
    for (const ZaviraEntry& e : stored())
      if (tunnels::entryId(e) == entryId) return std::get<ClashZaviraEntry>(e);
    return std::nullopt;
  }
  Names storedIds() {
    Names ids;
    for (const ZaviraEntry& e : stored()) ids.push_back(entryId(e));
    return ids;
  }
  // Hands syncOne a list read just now, as the sync works from the list it is given. `keep` is an
  // id to spare like the active one; `on` is whether automatic choice is on.
  AutoEntrySyncResult sync(bool on = true, std::optional<std::string> keep = std::nullopt) {
    return settle(autoEntries.syncOne("S", stored(), std::move(keep), on));
  }
  // Compares whole lines, prefix included, not parts of them.
  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // The order of these fields matters: they are built from top to bottom and destroyed in reverse.
  // The store needs the directory and the secrets, and autoEntries needs the store, the core and
  // the clock, so it stays last.
  FakeCoreApi core;
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store{[this] { return file(); }, secrets};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> lines;
  // The host callbacks below read these fields when they are called, so a test can change them
  // between two syncs without building a new AutoEntries.
  std::vector<DeclaredServerGroup> groups;
  bool groupsFail = false;
  std::optional<std::string> active;
  int hookRuns = 0;
  AutoEntries autoEntries{
      store, core.api(),
      AutoEntriesHost{[this](const std::string&) -> bridge::Future<std::vector<DeclaredServerGroup>> {
                        // The failure arrives through the future, as from a file read that went
                        // wrong, and is not thrown by the callback itself.
                        if (groupsFail) {
                          return bridge::Future<std::vector<DeclaredServerGroup>>::failure(
                              std::make_exception_ptr(std::runtime_error("subscriptions file damaged")));
                        }
                        bridge::Promise<std::vector<DeclaredServerGroup>> p;
                        p.set_value(groups);
                        return p.future();
                      },
                      [this](const std::string&) -> bridge::Future<std::vector<std::string>> {
                        bridge::Promise<std::vector<std::string>> p;
                        Names ids;
                        for (const auto& g : groups) ids.push_back(g.id);
                        // An id that is kept although no group declares it now. The prune must
                        // hold on to its key too, which shows up there as "auto-S~known".
                        ids.push_back("known");
                        p.set_value(ids);
                        return p.future();
                      },
                      [this] { return active; },
                      [this] {
                        // Counts the runs of the changed hook; its future is already settled, so
                        // the sync does not wait on it.
                        ++hookRuns;
                        return shell::settledFuture();
                      }},
      AutoEntriesOptions{clock, [this](const std::string& l) { lines.push_back(l); }}};
};

TEST_F(AutoEntriesTest, TwoSingleServersGetOneAllEntryOldestFirstBuiltOnce) {
  // Listed newest first: the group still lists the older server first.
  seed({{server("new", 50), kSingle}, {server("old", 10), kSingle}});
  // Created at 10 and 50 but listed the other way round: the group must come out as old, new, so
  // the order is taken from the creation time and not from the list.
  const AutoEntrySyncResult result = sync();
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.changedIds, (std::set<std::string>{"auto-S"}));
  EXPECT_EQ(core.calls(id::build_auto_group_yaml), 1);
  const auto [key, members, filter] =
      core.lastArgs<std::string, std::vector<bridge::SubscriptionEntry>, std::optional<Names>>(
          id::build_auto_group_yaml);
  EXPECT_EQ(key, "auto-S");
  EXPECT_EQ(members, (std::vector<bridge::SubscriptionEntry>{{"old", kSingle}, {"new", kSingle}}));
  // Without marks there is no filter at all, which is not the same as an empty filter.
  EXPECT_EQ(filter, std::nullopt);

  const auto made = storedClash("auto-S");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->displayName, "Auto");
  EXPECT_EQ(made->subscriptionItemKey, "vexo-auto");
  EXPECT_EQ(made->subscriptionId, "S");
  // The clock's time is cut to microseconds before comparing, since the entry's time is compared
  // at that precision.
  EXPECT_EQ(made->createdAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()));
  EXPECT_EQ(made->autoGroup, allOf({"old", "new"}));
  EXPECT_EQ(secrets->entries.at(zaviraContentKey("auto-S")), kGroupYaml);
  EXPECT_EQ(fileText(file()).find("proxy-groups"), std::string::npos) << "no text in tunnels.json";

  // Nothing changed since: built again to compare, nothing written.
  const std::string before = fileText(file());
  const AutoEntrySyncResult again = sync();
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.changedIds.empty());
  EXPECT_EQ(fileText(file()), before);
}

TEST_F(AutoEntriesTest, OneSingleServerGetsNoEntryAndOwnAutomaticTextsAreNoMembers) {
  // The own-group text holds no "url-test": neither member nor source.
  seed({{server("a", 1), kSingle}, {server("own", 2), kOwnAuto}, {server("empty", 3), std::nullopt}});
  // Of the three servers "own" drops out for its automatic group and "empty" for its missing text.
  // One member is left, and a group needs two.
  const AutoEntrySyncResult result = sync();
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(storedIds(), (Names{"a", "own", "empty"}));
  EXPECT_EQ(core.calls(id::count_proxies_in_yaml), 1) << "only the plain text is counted";
  EXPECT_TRUE(logged("[AutoEntries] empty: no content stored; not a member"));
}

TEST_F(AutoEntriesTest, ADeclaredGroupGetsAnOperatorEntryAndTheAllEntryGoes) {
  seed({{server("a", 1), kSingle},
        {server("b", 2), kSingle},
        {server("c", 3), kSingle},
        {autoEntry("auto-S", allOf({"a", "b", "c"})), kGroupYaml},
        {autoEntry("auto-S~lone", AutoGroupInfo{AutoGroupKind::operator_, "Lone", 1, {"a", "b"}}), kGroupYaml}});
  // "lone" matches only one server now; keys repeat and miss.
  // A repeated group id is built once, as first declared.
  groups = {{"fast", "Fast", {"key-c", "key-a", "key-c", "key-none"}},
            {"lone", "Lone", {"key-b"}},
            {"fast", "Again", {"key-a", "key-b"}}};
  // Traced for "fast": key-c gives c, key-a gives a, the second key-c is a repeat and key-none
  // matches nothing, so the members are c, a in declared order and not by age. "lone" matches b
  // alone, is under two members and loses its stored entry.
  const AutoEntrySyncResult result = sync();
  EXPECT_TRUE(result.changed);
  // The two deleted entries count for `changed` but are not listed here; the set names entries
  // that were written.
  EXPECT_EQ(result.changedIds, (std::set<std::string>{"auto-S~fast"}));
  EXPECT_EQ(storedIds(), (Names{"a", "b", "c", "auto-S~fast"}));
  const auto made = storedClash("auto-S~fast");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->autoGroup, (AutoGroupInfo{AutoGroupKind::operator_, "Fast", 0, {"c", "a"}}));
  EXPECT_FALSE(secrets->entries.contains(zaviraContentKey("auto-S"))) << "deleted with its text";
  // One build for "fast" and none for the repeated id, for "lone" or for all servers, as a
  // declared group takes the place of the entry for all.
  EXPECT_EQ(core.calls(id::build_auto_group_yaml), 1);
}

TEST_F(AutoEntriesTest, AWireGuardEntryUnderAnAutomaticIdIsReplacedByTheClashEntry) {
  WireGuardZaviraEntry wrong;
  wrong.id = "auto-S";
  wrong.displayName = "Auto";
  wrong.subscriptionId = "S";
  wrong.subscriptionItemKey = "vexo-auto";
  seed({{wrong, "[Interface]"}, {server("a", 1), kSingle}, {server("b", 2), kSingle}});
  // The id alone is not enough to reuse an entry. The wrong one stood first and the new one stands
  // last, and its old "[Interface]" text must be replaced as well.
  EXPECT_TRUE(sync().changed);
  EXPECT_EQ(storedIds(), (Names{"a", "b", "auto-S"}));
  EXPECT_EQ(storedClash("auto-S")->autoGroup, allOf({"a", "b"}));
  EXPECT_EQ(secrets->entries.at(zaviraContentKey("auto-S")), kGroupYaml);
}

TEST_F(AutoEntriesTest, TheActiveEntryIsMarkedRemovedOnceInsteadOfDeleted) {
  seed({{server("a", 1), kSingle},
        {server("b", 2), kSingle},
        {autoEntry("auto-S", allOf({"a", "b"})), kGroupYaml},
        {autoEntry("auto-S~old", AutoGroupInfo{AutoGroupKind::operator_, "Old", 0, {"a", "b"}}), kGroupYaml}});
  // Deleting the entry in use would take it from under the running tunnel, so it is kept with its
  // text and only gets a removal time.
  active = "auto-S";
  // Off: every automatic entry goes, the active one stays, marked.
  EXPECT_TRUE(sync(false).changed);
  EXPECT_EQ(storedIds(), (Names{"a", "b", "auto-S"}));
  EXPECT_EQ(storedClash("auto-S")->removedFromSubAt,
            std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()));
  EXPECT_EQ(secrets->entries.at(zaviraContentKey("auto-S")), kGroupYaml);
  const std::string before = fileText(file());
  // Time moves on so that marking it a second time would write another time and change the file.
  clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(sync(false).changed) << "marked once";
  EXPECT_EQ(fileText(file()), before);

  // The id to keep counts like the active one; on again it is live again.
  active.reset();
  // Nothing is active now; the id is passed in instead. With two servers the group is wanted
  // again, so the removal time is cleared.
  const AutoEntrySyncResult on = sync(true, "auto-S");
  EXPECT_TRUE(on.changed);
  EXPECT_EQ(storedClash("auto-S")->removedFromSubAt, std::nullopt);
}

TEST_F(AutoEntriesTest, ABalancerSourceGetsABalancerEntryNamedAfterIt) {
  ClashZaviraEntry source = server("bal", 1);
  // The custom name wins over the display name "server bal" when the balancer entry is named.
  source.customName = "My balancer";
  seed({{source, kBalancer}, {server("a", 2), kSingle}});
  const AutoEntrySyncResult result = sync();
  EXPECT_TRUE(result.changed);
  // One single server only: no all entry; the source is not counted.
  EXPECT_EQ(storedIds(), (Names{"bal", "a", "auto-S~bbal"}));
  EXPECT_EQ(core.calls(id::count_proxies_in_yaml), 1);
  EXPECT_EQ(core.calls(id::build_balancer_auto_yaml), 1);
  const auto [key, text,
              filter] = core.lastArgs<std::string, std::string, std::optional<Names>>(id::build_balancer_auto_yaml);
  EXPECT_EQ(key, "auto-S~bbal");
  EXPECT_EQ(text, kBalancer);
  EXPECT_EQ(filter, std::nullopt);
  // The members m1 and m2 are the core's answer for the balancer, not the a and b written in the
  // text.
  EXPECT_EQ(storedClash("auto-S~bbal")->autoGroup,
            (AutoGroupInfo{AutoGroupKind::balancer, "My balancer", 0, {"m1", "m2"}}));
  EXPECT_EQ(secrets->entries.at(zaviraContentKey("auto-S~bbal")), kBalancerYaml);
}

TEST_F(AutoEntriesTest, OnlyMarkedMembersMakeTheFilterWhenThereAreMarks) {
  seed({{server("bal", 1), kBalancer}, {server("a", 2), kSingle}, {server("b", 3), kSingle}});
  // The marks are item keys and one memory answer serves both groups. Each filter holds just the
  // marked members of its own group, turned into names: key-b becomes the server id b, k2 becomes
  // the balancer member m2.
  core.answer(id::auto_memory_load, bridge::KeyMemory{true, {"k2", "key-b"}, {}});
  sync();
  EXPECT_EQ((std::get<2>(core.lastArgs<std::string, std::vector<bridge::SubscriptionEntry>, std::optional<Names>>(
                id::build_auto_group_yaml))),
            (Names{"b"}));
  EXPECT_EQ((std::get<2>(core.lastArgs<std::string, std::string, std::optional<Names>>(id::build_balancer_auto_yaml))),
            (Names{"m2"}));
  // Only-marked without marks: every member.
  core.answer(id::auto_memory_load, bridge::KeyMemory{true, {}, {}});
  sync();
  EXPECT_EQ((std::get<2>(core.lastArgs<std::string, std::vector<bridge::SubscriptionEntry>, std::optional<Names>>(
                id::build_auto_group_yaml))),
            std::nullopt);
}

TEST_F(AutoEntriesTest, ACustomNameSurvivesAndAChangedNameIsPutBack) {
  ClashZaviraEntry existing = autoEntry("auto-S", allOf({"a", "b"}));
  existing.customName = "Mine";
  existing.displayName = "Renamed";
  seed({{server("a", 1), kSingle}, {server("b", 2), kSingle}, {existing, kGroupYaml}});
  const AutoEntrySyncResult result = sync();
  EXPECT_TRUE(result.changed);
  // A changed name is written back and makes the sync a change, yet the id is not reported because
  // the group's members are the same.
  EXPECT_TRUE(result.changedIds.empty()) << "same members";
  const auto now = storedClash("auto-S");
  EXPECT_EQ(now->displayName, "Auto");
  EXPECT_EQ(now->customName, "Mine");
  // The entry is updated in place: its first creation time stays, it does not get the clock's
  // time.
  EXPECT_EQ(now->createdAt, at(-100));
}

// One way to make a sync fail, with a part of the one log line it must leave behind.
struct FailureCase {
  const char* what;
  // Gets the three places where a failure can be put: the core's answers, the secure store and the
  // flag for the declared groups.
  std::function<void(FakeCoreApi&, uikit::FakeSecureStorage&, bool& groupsFail)> breakIt;
  std::string line;
  // A failure of the whole subscription: not even a retirement.
  bool wholeSubscription = true;
};

TEST_F(AutoEntriesTest, AFailedReadOrBuildLeavesTheStoredEntriesAsTheyWere) {
  const FailureCase cases[] = {
      {"content read", [](FakeCoreApi&, uikit::FakeSecureStorage& s, bool&) { s.fail = true; },
       "its content could not be read"},
      {"proxy count",
       [](FakeCoreApi& c, uikit::FakeSecureStorage&, bool&) { c.panic(id::count_proxies_in_yaml, "bad yaml"); },
       "its proxies could not be counted"},
      {"declared groups", [](FakeCoreApi&, uikit::FakeSecureStorage&, bool& g) { g = true; },
       "S: its declared groups could not be read (runtime_error); its entries stay as they are"},
      {"marks",
       [](FakeCoreApi& c, uikit::FakeSecureStorage&, bool&) {
         // The message carries a URL with a token so that the loop below can check that neither
         // reaches the log.
         c.fail(id::auto_memory_load, bridge::WgError{bridge::WgError::ZaviraInit{"at https://sub.example/t?token=1"}});
       },
       "auto-S: its marks could not be read", false},
      {"build",
       [](FakeCoreApi& c, uikit::FakeSecureStorage&, bool&) {
         c.fail(id::build_auto_group_yaml, bridge::WgError{bridge::WgError::ZaviraInit{"no"}});
       },
       "the group of auto-S could not be built: ", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A changed member list, and a group that would be retired.
    std::vector<std::pair<ZaviraEntry, std::optional<std::string>>> list{
        {server("a", 1), kSingle},
        {server("b", 2), kSingle},
        {server("c", 3), kSingle},
        {autoEntry("auto-S", allOf({"a", "b"})), "old yaml"}};
    // When just one entry fails, the rest of the subscription is still synced and "auto-S~x" would
    // rightly be retired, which changes the file. It is therefore added only where the whole
    // subscription must stay untouched.
    if (c.wholeSubscription) {
      list.push_back({autoEntry("auto-S~x", AutoGroupInfo{AutoGroupKind::operator_, "X", 0, {"a", "b"}}), "old yaml"});
    }
    seed(list);
    // The stored group lists a and b while three servers exist, so a sync that got through would
    // write something. File and secrets are compared with these copies to show that it did not.
    const std::string before = fileText(file());
    const auto secretsBefore = secrets->entries;
    c.breakIt(core, *secrets, groupsFail);
    lines.clear();
    // Called directly and not through sync(), so that the secure store can be let work again
    // before the event loop runs on. Only what was read up to then fails.
    const auto pending = autoEntries.syncOne("S", settle(store.readAll()), std::nullopt, true);
    secrets->fail = false;
    const AutoEntrySyncResult result = settle(pending);
    EXPECT_EQ(fileText(file()), before);
    EXPECT_EQ(secrets->entries, secretsBefore);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[AutoEntries] "), std::string::npos);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("token"), std::string::npos) << "URLs masked";
    // A failed write of one entry keeps it (handled, not retired).
    EXPECT_FALSE(result.changed);
    EXPECT_TRUE(result.changedIds.empty());
    // The cases share one fixture, so the defaults are put back here; otherwise the next case
    // would fail for the reason of this one.
    groupsFail = false;
    core.answer(id::count_proxies_in_yaml, std::uint64_t{1});
    core.answer(id::auto_memory_load, bridge::KeyMemory{});
    core.answer(id::build_auto_group_yaml, kGroupYaml);
  }
}

TEST_F(AutoEntriesTest, PruneKeepsEveryAutomaticKeyAndTheKeysTheSubscriptionMayUseAgain) {
  ClashZaviraEntry removed = server("gone", 3);
  removed.removedFromSubAt = at(4);
  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.displayName = "w";
  wg.subscriptionId = "S";
  // "gone" has a removal time and is left out of the kept names, while the WireGuard entry counts
  // as a server like a. The entry of T has no text, which the prune does not need.
  seed({{server("a", 1), kSingle},
        {removed, kSingle},
        {wg, "[Interface]"},
        {autoEntry("auto-S~bb", AutoGroupInfo{AutoGroupKind::balancer, "B", 0, {"m1", "m2"}}), kBalancerYaml},
        {autoEntry("auto-T", allOf({"t"}), "T"), std::nullopt}});
  groups = {{"g", "G", {}}};
  settle(autoEntries.pruneMemory(stored()));
  const auto [keep] = core.lastArgs<std::vector<std::pair<std::string, Names>>>(id::auto_memory_prune);
  // First come the stored automatic entries with their own members, then for each subscription the
  // keys it could use again: the one for all servers and one per kept group id, here g and known,
  // with the live servers a and w. "auto-T" is already there and is not repeated; T has no
  // servers, so its group keys stay with empty lists.
  const std::vector<std::pair<std::string, Names>> expected{
      {"auto-S~bb", {"PROXY-m1", "PROXY-m2"}},
      {"auto-T", {"PROXY-t"}},
      {"auto-S", {"PROXY-a", "PROXY-w"}},
      {"auto-S~g", {"PROXY-a", "PROXY-w"}},
      {"auto-S~known", {"PROXY-a", "PROXY-w"}},
      {"auto-T~g", {}},
      {"auto-T~known", {}},
  };
  EXPECT_EQ(keep, expected);

  // A failed read of the groups prunes nothing now.
  const int before = core.calls(id::auto_memory_prune);
  AutoEntriesHost failing;
  failing.keptGroupIds = [](const std::string&) {
    return bridge::Future<Names>::failure(std::make_exception_ptr(std::runtime_error("damaged")));
  };
  AutoEntries other(store, core.api(), failing,
                    AutoEntriesOptions{clock, [this](const std::string& l) { lines.push_back(l); }});
  settle(other.pruneMemory(stored()));
  EXPECT_EQ(core.calls(id::auto_memory_prune), before);
  EXPECT_TRUE(
      logged("[AutoEntries] S: its declared groups could not be read (runtime_error); the memory is not pruned now"));
}

TEST_F(AutoEntriesTest, SyncAllRunsEverySubscriptionThenTheHookOnceAndThrottles) {
  seed({{server("a", 1), kSingle},
        {server("b", 2), kSingle},
        {server("t1", 3, "T"), kSingle},
        {server("t2", 4, "T"), kSingle}});
  settle(autoEntries.syncAll(std::nullopt, true));
  // The new entries go to the end of the list, S before T, and the servers keep their places.
  EXPECT_EQ(storedIds(), (Names{"a", "b", "t1", "t2", "auto-S", "auto-T"}));
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(core.calls(id::auto_memory_prune), 1);
  ASSERT_TRUE(autoEntries.lastFullSync());

  // Within 900 s with automatic choice on: skipped; off always runs.
  clock->advance(std::chrono::seconds(899));
  const int builds = core.calls(id::build_auto_group_yaml);
  settle(autoEntries.syncAllThrottled(std::nullopt, true));
  EXPECT_EQ(core.calls(id::build_auto_group_yaml), builds);
  clock->advance(std::chrono::seconds(1));
  settle(autoEntries.syncAllThrottled(std::nullopt, true));
  // Two more builds, one for each subscription. The texts come out the same, so nothing is written
  // and the hook stays at one run.
  EXPECT_EQ(core.calls(id::build_auto_group_yaml), builds + 2);
  EXPECT_EQ(hookRuns, 1) << "nothing changed";
  // No time has passed since the last run, yet this one goes through: turning automatic choice off
  // must remove the entries at once.
  settle(autoEntries.syncAllThrottled(std::nullopt, false));
  EXPECT_EQ(storedIds(), (Names{"a", "b", "t1", "t2"}));
  EXPECT_EQ(hookRuns, 2);
}

TEST_F(AutoEntriesTest, AFailingSubscriptionIsLoggedTheNextSyncedAndTheFailureThrownAtTheEnd) {
  seed({{server("a", 1), kSingle},
        {autoEntry("auto-S", allOf({"a"})), kGroupYaml},
        {server("t", 2, "T"), kSingle},
        {autoEntry("auto-T", allOf({"t"}), "T"), kGroupYaml}});
  // The controller cannot tell its tunnel once (a store-level failure of
  // the run, which is not caught inside it).
  int asked = 0;
  // The callbacks for the groups are left unset; with automatic choice off this run gets by
  // without them, even for the prune at its end.
  AutoEntriesHost host;
  host.activeZaviraId = [&]() -> std::optional<std::string> {
    // Throws on the first question only, which falls into the sync of S; the question for T gets a
    // normal answer.
    if (asked++ == 0) throw std::runtime_error("see https://sub.example/x?token=secret");
    return std::nullopt;
  };
  host.changed = [this] {
    ++hookRuns;
    return shell::settledFuture();
  };
  AutoEntries failing(store, core.api(), host,
                      AutoEntriesOptions{clock, [this](const std::string& l) { lines.push_back(l); }});
  const auto run = failing.syncAll(std::nullopt, false);
  // Waits without settle(), whose own get() would throw before the check on the next line.
  EXPECT_TRUE(runUntil([&] { return run.ready(); }));
  EXPECT_THROW(run.get(), std::runtime_error);
  EXPECT_TRUE(logged("[AutoEntries] subscription S: see <url>"));
  EXPECT_EQ(storedIds(), (Names{"a", "auto-S", "t"})) << "S untouched, T synced";
  // T did change, so the hook and the prune still run before the failure is passed on.
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(core.calls(id::auto_memory_prune), 1);
  // A run with a failed subscription does not count as a full sync.
  EXPECT_FALSE(failing.lastFullSync());
}

TEST_F(AutoEntriesTest, ASubscriptionSyncAnswersItsOrderedIdsAndTheChangedOnes) {
  ClashZaviraEntry marked = autoEntry("auto-S~old", AutoGroupInfo{AutoGroupKind::operator_, "Old", 3, {"a"}});
  marked.removedFromSubAt = at(1);
  // The marked entry is listed first in the store but must come last in the answer, after the
  // entry for all servers and the balancer entry.
  seed({{marked, kGroupYaml}, {server("bal", 1), kBalancer}, {server("a", 2), kSingle}, {server("b", 3), kSingle}});
  active = "auto-S~old";
  const auto answer = settle(autoEntries.syncSubscription("S", std::nullopt, true));
  EXPECT_EQ(answer.orderedIds, (Names{"auto-S", "auto-S~bbal", "auto-S~old"}));
  // "auto-S~old" stays because it is active; it was marked before, so it is not reported as
  // changed.
  EXPECT_EQ(answer.changedIds, (std::set<std::string>{"auto-S", "auto-S~bbal"}));
  EXPECT_EQ(hookRuns, 1);
}

TEST_F(AutoEntriesTest, TheChainRunsTasksInOrderAndAFailureBlocksNothing) {
  std::vector<std::string> order;
  bridge::Promise<void> first;
  // The first task stays open until its promise is settled by hand, which holds the chain at a
  // known point.
  auto a = autoEntries.serial([&] {
    order.push_back("a starts");
    return first.future();
  });
  auto b = autoEntries.serial([&] {
    order.push_back("b");
    return bridge::Future<int>::failure(std::make_exception_ptr(std::runtime_error("b failed")));
  });
  auto c = autoEntries.serial([&] {
    order.push_back("c");
    bridge::Promise<int> p;
    p.set_value(3);
    return p.future();
  });
  // Gives the loop a chance to start b too early; b must still be waiting, as a has started but
  // not finished.
  testing::runPending();
  EXPECT_EQ(order, (Names{"a starts"}));
  first.set_error(std::make_exception_ptr(std::runtime_error("a failed")));
  EXPECT_TRUE(runUntil([&] { return c.ready(); }));
  EXPECT_EQ(order, (Names{"a starts", "b", "c"}));
  // Each caller gets the outcome of its own task: a and b fail with their own errors and c still
  // answers 3.
  EXPECT_TRUE(a.failed());
  EXPECT_THROW(b.get(), std::runtime_error);
  EXPECT_EQ(c.get(), 3);
}

TEST(AutoEntryTexts, HasAutoGroupAndTheBackendKind) {
  struct Case {
    const char* text;
    bool autoGroup;
  };
  // Two things are needed: the exact name PROXY, and either url-test or the type vexo-auto, bare
  // or in quotes. Spaces after the colon are optional. Both words must end where they should, so
  // PROXYX and vexo-automatic do not match, and case counts.
  const Case cases[] = {
      {"name: PROXY\ntype: url-test", true},
      {"- name:   PROXY\n  type: vexo-auto", true},
      {"name:PROXY type: \"vexo-auto\"", true},
      {"name: PROXY type:'vexo-auto'", true},
      {"name: PROXY type: vexo-automatic", false},
      {"name: PROXYX url-test", false},
      {"name: proxy url-test", false},
      {"name: PROXY type: select", false},
      {"url-test without the group", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasAutoGroup(c.text), c.autoGroup) << c.text;
  // A provider's text that is not UTF-8 matches all the same.
  EXPECT_TRUE(hasAutoGroup(std::string("\xff\xfe name: PROXY\n\xc3 url-test")));

  using bridge::ZaviraBackendKind;
  // No number gives the WireGuard kind here, and 1 gives the proxy kind even for an empty text.
  // With 3 the text decides: an automatic group gives the proxy kind, a select group gives plain
  // clash.
  EXPECT_EQ(backendKindFor(std::nullopt, "name: PROXY url-test"), ZaviraBackendKind::wireguardViaClashRouting);
  EXPECT_EQ(backendKindFor(1, ""), ZaviraBackendKind::proxyViaClashRouting);
  EXPECT_EQ(backendKindFor(3, "name: PROXY url-test"), ZaviraBackendKind::proxyViaClashRouting);
  EXPECT_EQ(backendKindFor(3, "name: PROXY type: select"), ZaviraBackendKind::clash);
  EXPECT_EQ(backendKindFor(0, ""), ZaviraBackendKind::clash);

  EXPECT_EQ(autoEntryId("S"), "auto-S");
  EXPECT_EQ(operatorEntryId("S", "g"), "auto-S~g");
  EXPECT_EQ(balancerEntryId("S", "e"), "auto-S~be");
  EXPECT_EQ(balancerEntryId("S", ""), "auto-S~b");
  EXPECT_EQ(oneServerGroupKey("e"), "server-e");
}

TEST(AutoEntryTexts, ShouldWrapSingleServer) {
  FakeCoreApi core;
  shell::AppStateModel on(core.api());
  on.experimentAutoSelect = true;
  shell::AppStateModel off(core.api());
  // The experiment is on in this model too, so a refusal can only come from the platform.
  shell::AppStateModelOptions unsupported;
  unsupported.platformSupported = false;
  shell::AppStateModel elsewhere(core.api(), unsupported);
  elsewhere.experimentAutoSelect = true;

  const ZaviraEntry plain = server("a", 1);
  ClashZaviraEntry loose = server("b", 1);
  loose.subscriptionId.reset();
  WireGuardZaviraEntry wg;
  wg.subscriptionId = "S";
  const ZaviraEntry automatic = autoEntry("auto-S", allOf({}));

  // The one case where everything fits; each check below it changes a single thing: the
  // experiment, the platform, a null model, a text with its own group, no subscription, a
  // WireGuard entry, an entry that is automatic itself.
  EXPECT_TRUE(shouldWrapSingleServer(plain, kSingle, &on));
  EXPECT_FALSE(shouldWrapSingleServer(plain, kSingle, &off));
  EXPECT_FALSE(shouldWrapSingleServer(plain, kSingle, &elsewhere));
  EXPECT_FALSE(shouldWrapSingleServer(plain, kSingle, nullptr));
  EXPECT_FALSE(shouldWrapSingleServer(plain, kBalancer, &on));
  EXPECT_FALSE(shouldWrapSingleServer(loose, kSingle, &on));
  EXPECT_FALSE(shouldWrapSingleServer(wg, kSingle, &on));
  EXPECT_FALSE(shouldWrapSingleServer(automatic, kSingle, &on));
}


// The start-up's sync: automatic choice follows the app state's experiment
// on a supported platform; a failure ends in one line, not in the caller.
TEST_F(AutoEntriesTest, TheStartupSyncFollowsTheExperimentAndLogsItsFailure) {
  seed({{server("a", 1), kSingle}, {server("b", 2), kSingle}});
  shell::AppStateModel appState(core.api());
  appState.experimentAutoSelect = false;
  settle(syncAutoEntriesAtStart(autoEntries, appState, std::nullopt, false,
                                [this](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(storedIds(), (Names{"a", "b"}));
  // The same model object is used again, so the switch is read at each call and not remembered
  // from the first one.
  appState.experimentAutoSelect = true;
  settle(syncAutoEntriesAtStart(autoEntries, appState, std::nullopt));
  EXPECT_EQ(storedIds(), (Names{"a", "b", "auto-S"}));
  // Throttled within 900 s: nothing is built again.
  const int builds = core.calls(id::build_auto_group_yaml);
  // The clock has not moved since the last run, so the throttled call must be skipped.
  settle(syncAutoEntriesAtStart(autoEntries, appState, std::nullopt, true));
  EXPECT_EQ(core.calls(id::build_auto_group_yaml), builds);

  // Opening the stream empties the file first, so the whole list is replaced by text that cannot
  // be parsed.
  std::ofstream(file()) << "{ damaged";  // the list cannot be read
  const auto run = syncAutoEntriesAtStart(autoEntries, appState, std::nullopt, false,
                                          [this](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(runUntil([&] { return run.ready(); }));
  // The future ends normally although the sync failed: the start-up goes on and the failure is
  // seen in the log alone.
  EXPECT_FALSE(run.failed());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("«Авто» entries: sync failed: "); }));
}

}  // namespace auto_entries_test
}  // namespace vexo::app::tunnels
