/*
 * Checks how the group model turns stored group text, running snapshots and core answers into
 * members, titles and memory. The name and YAML helpers and the default core calls are tested
 * first, without a model. The model tests mostly follow one path: put a text into the fake secure
 * store, script the core's answers, feed a snapshot or start a load, let the loop run, then read
 * the getters. Answers are scripted before the load that needs them, and a changed text shows up
 * after a refresh, since a kept load is not read again.
 */
#include "app/tunnels/auto/auto_group_model.hpp"

#include <gtest/gtest.h>

#include "app/tunnels/auto/auto_group_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;
namespace id = bridge::id;

// The prefix is case-sensitive, is removed once and must leave something behind: "PROXY-PROXY-b"
// gives "PROXY-b", while "PROXY-" gives nothing, so suffixOrSelf returns "PROXY-" unchanged.
TEST(AutoGroupNames, SuffixOfProxyNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PROXY-a", "a"},          {"PROXY-", std::nullopt}, {"PROXY", std::nullopt},
      {"proxy-a", std::nullopt}, {"a", std::nullopt},      {"PROXY-PROXY-b", "PROXY-b"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(proxyGroupSuffix(name), want) << name;
    EXPECT_EQ(suffixOrSelf(name), want.value_or(name)) << name;
  }
}

TEST(AutoGroupNames, GroupMembersOfTheCoresShapeOnly) {
  using Names = std::optional<std::vector<std::string>>;
  // An empty list and nullopt mean different things: "proxies: []" under a block-style PROXY group
  // of type vexo-auto is a known group without members, while nullopt says the text could not be
  // read as such a group. Names without the prefix, such as DIRECT, are left out of the result.
  const std::vector<std::pair<std::string, Names>> cases = {
      {groupYaml("auto-s1", {"a", "b"}), std::vector<std::string>{"a", "b"}},
      {groupYaml("auto-s1", {}), std::vector<std::string>{}},
      // Indented sequences and quoted names read the same.
      {"proxy-groups:\n  - name: 'PROXY'\n    type: vexo-auto\n    proxies:\n      - \"PROXY-x\"\n      - DIRECT\n"
       "      - 'PROXY-y'\nrules: []\n",
       std::vector<std::string>{"x", "y"}},
      // Another group's list is not taken.
      {"proxy-groups:\n- name: Other\n  proxies:\n  - PROXY-a\n- name: PROXY\n  type: select\n", std::nullopt},
      {"proxy-groups: [{name: PROXY, type: vexo-auto, proxies: [PROXY-a]}]\n", std::nullopt},
      {"proxy-groups:\n- name: PROXY\n  proxies: [PROXY-a]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(clashGroupMembers(yaml), want) << yaml;
}

TEST(AutoGroupControllerCalls, DefaultsArePlainBridgeCalls) {
  testing::FakeCoreApi core;
  core.answer(id::count_proxies_in_yaml, std::uint64_t{3});
  core.answer(id::build_one_server_group_yaml, std::string("yaml"));
  const auto calls = defaultControllerCoreCalls(core.coreBridge());
  EXPECT_EQ(settled(calls.countProxies("proxies: []")), 3);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::count_proxies_in_yaml)), "proxies: []");
  EXPECT_EQ(settled(calls.buildOneServerGroup("server-a", bridge::SubscriptionEntry{"a", "text"})), "yaml");
  calls.noteReachCheck(true, false);
  // noteReachCheck hands back no future to wait on, so the loop runs until the core has counted
  // the call; the arguments can be read after that.
  EXPECT_TRUE(testing::runUntil([&] { return core.calls(id::note_reach_check) == 1; }));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((core.lastArgs<bool, std::optional<bool>>(id::note_reach_check)),
            std::make_tuple(true, std::optional(false)));

  bridge::CoreBridge notStarted;
  defaultControllerCoreCalls(notStarted).noteReachCheck(true, std::nullopt);  // sends nothing, throws nothing
}

class AutoGroupModelTest : public AutoGroupFixture {
 protected:
  // The automatic entry must stay last, because autoEntry() returns entries.back(). A test that
  // appends a balancer entry has to use that entry directly.
  AutoGroupModelTest() { entries = {server("a"), server("b"), server("c"), automatic("auto-s1", {"a", "b", "c"})}; }
  const ZaviraEntry& autoEntry() const { return entries.back(); }
};

TEST_F(AutoGroupModelTest, AGroupTextOfAnotherShapeCountsEveryServerAndStartMembersAreNotKnown) {
  // Flow style is valid YAML but yields no member list, which leads the model to its fallback of
  // counting the whole subscription.
  setContent("auto-s1", "proxies: []\nproxy-groups: [{name: PROXY, proxies: [PROXY-a]}]\n");
  answerMemory(false, {});
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a"}));
  drain();
  const std::string line =
      "[AutoGroupModel] auto-s1: its group is not in the shape the core writes; every server of the subscription "
      "counts as a member";
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(), line), 1);
  // The result is a nested optional: the outer one says whether anything was recorded for this
  // connection, the inner one whether the members were known. Both are checked apart, since a
  // recorded "not known" must differ from "not recorded yet".
  ASSERT_TRUE(model.startMembers("auto-s1").has_value());
  EXPECT_FALSE(model.startMembers("auto-s1")->has_value());  // recorded as not known
  const auto members = model.membersOf(autoEntry(), entries, model.runningGroupOf("auto-s1"));
  ASSERT_TRUE(members);
  // The snapshot runs only "a", yet a, b and c are all counted, because the fallback takes the
  // subscription's servers.
  EXPECT_EQ(members->size(), 3u);
  // Loaded again (after a refresh): the line is written again.
  model.subscriptionRefreshed("s1", false);
  drain();
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(), line), 2);
}

TEST_F(AutoGroupModelTest, StartMembersAreTakenOncePerConnection) {
  setContent("auto-s1", groupYaml("auto-s1", {"a", "b"}));
  answerMemory(false, {});
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a", "b"}));
  drain();
  EXPECT_EQ(model.startMembers("auto-s1"), StartMembers(std::set<std::string>{"a", "b"}));

  setContent("auto-s1", groupYaml("auto-s1", {"a"}));
  // Changing the stored text does not reach the model by itself; the refresh makes it load again.
  // The text members then become {a}, while the start members keep the {a, b} the connection began
  // with.
  model.subscriptionRefreshed("s1", true);
  drain();
  EXPECT_EQ(*model.textMembers("auto-s1"), (std::set<std::string>{"a"}));
  EXPECT_EQ(model.startMembers("auto-s1"), StartMembers(std::set<std::string>{"a", "b"}));

  // A new connection takes them afresh.
  model.sessionEnded();
  // The outer optional is empty again after the session ends, which is what lets the next snapshot
  // record new start members.
  EXPECT_FALSE(model.startMembers("auto-s1").has_value());
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a"}));
  drain();
  EXPECT_EQ(model.startMembers("auto-s1"), StartMembers(std::set<std::string>{"a"}));
}

TEST_F(AutoGroupModelTest, OneServerKeysNeverCountAsSeenRunning) {
  model.setRunningSnapshot(runningSnapshot("server-a", {"a"}));
  drain();
  // A key of a single server must not even ask the core for its memory, so the call count is
  // checked as well as the missing start members.
  EXPECT_EQ(core.calls(id::auto_memory_load), 0);
  EXPECT_FALSE(model.startMembers("server-a").has_value());
}

TEST_F(AutoGroupModelTest, AShapeLoadThatKeptNothingIsRepeatedAndOneThatKeptIsShared) {
  // A load that finds no text answers false and is not kept. If it were, the load after setContent
  // would return the same false and the group would stay without members.
  EXPECT_FALSE(loadShape(autoEntry()));  // no text stored yet
  setContent("auto-s1", groupYaml("auto-s1", {"a", "c"}));
  EXPECT_TRUE(loadShape(autoEntry()));
  EXPECT_EQ(*model.textMembers("auto-s1"), (std::set<std::string>{"a", "c"}));
  setContent("auto-s1", groupYaml("auto-s1", {"b"}));
  EXPECT_TRUE(loadShape(autoEntry()));  // the kept load, not a new read
  EXPECT_EQ(*model.textMembers("auto-s1"), (std::set<std::string>{"a", "c"}));

  // With the store failing, the refresh drops the kept load and the new read runs into the error,
  // which is logged instead of thrown to the caller.
  secrets->fail = true;
  model.subscriptionRefreshed("s1", false);
  drain();
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: its content could not be read: "));
}

TEST_F(AutoGroupModelTest, MembersFollowTheTextSetAndTheRunningGroup) {
  setContent("auto-s1", groupYaml("auto-s1", {"a"}));
  ASSERT_TRUE(loadShape(autoEntry()));
  // value() throws on an empty optional, so a membersOf result that is not known fails the test
  // instead of passing as an empty list.
  auto names = [](const std::optional<std::vector<AutoGroupMember>>& members) {
    std::vector<std::string> out;
    for (const auto& m : members.value()) out.push_back(m.name);
    return out;
  };
  EXPECT_EQ(names(model.membersOf(autoEntry(), entries, std::nullopt)), (std::vector<std::string>{"a"}));
  // The text names {a} and the running group {a, c}; the result is their union. No drain is
  // needed, as the running group can be read as soon as the snapshot is set.
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a", "c"}));
  EXPECT_EQ(names(model.membersOf(autoEntry(), entries, model.runningGroupOf("auto-s1"))),
            (std::vector<std::string>{"a", "c"}));
  // Entries gone from the subscription are no members.
  auto gone = entries;
  // Server a is still named by both the text and the running group, but its removal mark outweighs
  // them, so c alone is left.
  std::get<ClashZaviraEntry>(gone[0]).removedFromSubAt = createdTime();
  EXPECT_EQ(names(model.membersOf(autoEntry(), gone, model.runningGroupOf("auto-s1"))),
            (std::vector<std::string>{"c"}));
  const auto members = model.membersOf(autoEntry(), entries, std::nullopt);
  // A member backed by a server entry fills the fourth field and leaves the last two empty;
  // balancer members do the reverse.
  EXPECT_EQ(members->front(), (AutoGroupMember{"a", "Server a", "item-a", "a", std::nullopt, std::nullopt}));
}

TEST_F(AutoGroupModelTest, MemoryKeepsProxyMeasurementsAndTheLastGoodMember) {
  // One of the three rows survives: "PROXY-" has no name after the prefix and "plain" has no
  // prefix, so neither can be tied to a member.
  const std::vector<bridge::MemberMeasurement> measured = {
      {"PROXY-a", 42, 1767225600000, 1000, 1767225601000},
      {"PROXY-", 1, 1, 1, 1},
      {"plain", 7, 1, std::nullopt, std::nullopt},
  };
  core.answer(id::auto_memory_load, bridge::KeyMemory{true, {"item-b"}, measured});
  core.answer(id::auto_last_good, std::optional<std::string>{"PROXY-b"});
  ASSERT_TRUE(loadMemory("auto-s1"));
  const auto* memory = model.memory("auto-s1");
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(memory->onlyMarked);
  EXPECT_EQ(memory->marked, (std::set<std::string>{"item-b"}));
  ASSERT_EQ(memory->measured.size(), 1u);
  // The core's row puts each value before its time, the model's each time before its value: 42 at
  // 1767225600000 ms becomes the first pair, 1000 at 1767225601000 ms the second.
  EXPECT_EQ(memory->measured.at("a"),
            (MemberMeasurement{autoTimeOfMs(1767225600000), 42, autoTimeOfMs(1767225601000), 1000}));
  EXPECT_EQ(memory->lastGood, "b");
  EXPECT_TRUE(model.onlyMarked("auto-s1"));
  EXPECT_EQ(model.markedKeys("auto-s1"), (std::set<std::string>{"item-b"}));
}

TEST_F(AutoGroupModelTest, AFailedMemoryLoadIsRepeatedAndAFailedLastGoodStillGivesMemory) {
  // The error text carries a URL on purpose: the log line must show "<url>" in its place, so that
  // nothing from the address reaches the log.
  core.fail(id::auto_memory_load,
            bridge::WgError{bridge::WgError::ZaviraInit{"disk at https://host.example/secret?t=1 gone"}});
  EXPECT_FALSE(loadMemory("auto-s1"));
  EXPECT_EQ(model.memory("auto-s1"), nullptr);
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: its memory could not be read: "));
  EXPECT_TRUE(logged("<url>"));
  EXPECT_FALSE(logged("secret"));

  core.answer(id::auto_memory_load, bridge::KeyMemory{});
  // The last good member is an extra. When asking for it fails, the load still succeeds and
  // lastGood stays empty.
  core.panic(id::auto_last_good, "no store");
  EXPECT_TRUE(loadMemory("auto-s1"));
  // One call for the failed load and one for the repeat: a failure is not kept as a result.
  EXPECT_EQ(core.calls(id::auto_memory_load), 2);
  ASSERT_NE(model.memory("auto-s1"), nullptr);
  EXPECT_FALSE(model.memory("auto-s1")->lastGood.has_value());
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: its last good server could not be read: "));
}

TEST_F(AutoGroupModelTest, SnapshotMeasurementsMergeIntoMemory) {
  core.answer(id::auto_memory_load, bridge::KeyMemory{false, {}, {{"PROXY-a", 50, 1000, 2000, 3000}}});
  core.answer(id::auto_last_good, std::optional<std::string>{});
  ASSERT_TRUE(loadMemory("auto-s1"));
  auto snapshot = runningSnapshot("auto-s1", {"a", "b"});
  // A reference into the snapshot, so the edits below change what setRunningSnapshot receives.
  auto& members = snapshot.groups[0].auto_->members;
  members[0].ping_ms = 30;
  members[0].ping_at_ms = 5000;  // a speed is not measured: the stored one stays
  model.setRunningSnapshot(snapshot);
  const auto& measured = model.memory("auto-s1")->measured;
  // The ping pair is replaced by the newer 30 at 5000 ms, while the speed pair, 2000 at 3000 ms,
  // comes from the stored memory. Each pair is merged on its own.
  EXPECT_EQ(measured.at("a"), (MemberMeasurement{autoTimeOfMs(5000), 30, autoTimeOfMs(3000), 2000}));
  EXPECT_FALSE(measured.contains("b"));  // neither ping nor speed
  EXPECT_EQ(model.runningMemberOf("auto-s1"), "a");
  EXPECT_TRUE(model.hasCurrentMember("auto-s1"));
  EXPECT_FALSE(model.hasCurrentMember("auto-other"));
}

TEST_F(AutoGroupModelTest, TitlesComeFromTheEntryTheBalancerListOrTheLabels) {
  // A custom name goes before the display name "Server a".
  std::get<ClashZaviraEntry>(entries[0]).customName = "Home";
  EXPECT_EQ(model.memberTitle("auto-s1", "a"), "Home");
  EXPECT_EQ(model.label("a"), (MemberLabel{"Home", "item-a"}));
  entries.erase(entries.begin());  // the label stays
  EXPECT_EQ(model.memberTitle("auto-s1", "a"), "Home");
  // With no entry, balancer list or label to ask, the name itself serves as the title.
  EXPECT_EQ(model.memberTitle("auto-s1", "nobody"), "nobody");
}

TEST_F(AutoGroupModelTest, BalancerMembersComeFromTheCore) {
  entries.push_back(automatic("auto-s1~bsrc", {"x", "y"}, AutoGroupKind::balancer));
  const ZaviraEntry balancer = entries.back();
  setContent("auto-s1~bsrc", groupYaml("auto-s1~bsrc", {"x", "y"}));
  core.answer(id::auto_balancer_members,
              std::vector<bridge::AutoBalancerMember>{
                  {"x", "Paris", "vless", "1.2.3.4:443|vless", "proxies:\n- name: PROXY-x\n  type: vless\n"},
                  {"y", "Rome", "trojan", "5.6.7.8:443|trojan", "no proxies here"},
              });
  // Until the core has listed them, a balancer's members are not known, which is nullopt and not
  // an empty list; awaitsBalancerMembers tells a caller that this is the reason.
  EXPECT_FALSE(model.membersOf(balancer, entries, std::nullopt).has_value());
  EXPECT_TRUE(model.awaitsBalancerMembers("auto-s1~bsrc"));
  ASSERT_TRUE(loadShape(balancer));
  EXPECT_FALSE(model.awaitsBalancerMembers("auto-s1~bsrc"));
  const auto members = model.membersOf(balancer, entries, std::nullopt);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<AutoGroupMember>{
                          {"x", "Paris", "1.2.3.4:443|vless", std::nullopt, "vless", "Paris"},
                          {"y", "Rome", "5.6.7.8:443|trojan", std::nullopt, "trojan", "Rome"},
                      }));
  // The member's text is handed out as the core gave it, even when it holds no proxy list.
  EXPECT_EQ(model.memberTextByKey("y"), "no proxies here");
  EXPECT_EQ(model.memberTextByKey("z"), std::nullopt);
  EXPECT_EQ(model.memberTitle("auto-s1~bsrc", "x"), "Paris");
}

TEST_F(AutoGroupModelTest, AFailedBalancerListingIsNotKept) {
  entries.push_back(automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer));
  setContent("auto-s1~bsrc", groupYaml("auto-s1~bsrc", {"x"}));
  core.panic(id::auto_balancer_members, "bad yaml");
  EXPECT_FALSE(loadShape(entries.back()));
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1~bsrc: its members could not be listed: "));
  // An empty listing is a valid answer and counts as loaded, unlike the failed one before it.
  core.answer(id::auto_balancer_members, std::vector<bridge::AutoBalancerMember>{});
  EXPECT_TRUE(loadShape(entries.back()));
  EXPECT_EQ(core.calls(id::auto_balancer_members), 2);
}

TEST_F(AutoGroupModelTest, ResultsAfterARefreshAreDropped) {
  auto listOf = [](const std::string& name) {
    return std::vector<bridge::AutoBalancerMember>{{name, "T" + name, "trojan", "k" + name, "c"}};
  };
  entries.push_back(automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer));
  setContent("auto-s1~bsrc", groupYaml("auto-s1~bsrc", {"x"}));
  // The listing is answered on the loop; the refresh comes first and loads
  // the shape again.
  core.answer(id::auto_balancer_members, listOf("old"));
  // The future is held without running the loop, so the refresh below overtakes the load. The
  // caller's future must still settle, but the old listing may leave no trace, neither in the list
  // nor in the labels.
  auto pending = model.loadShape(entries.back());
  core.answer(id::auto_balancer_members, listOf("new"));
  model.subscriptionRefreshed("s1", false);
  EXPECT_TRUE(settled(pending));
  EXPECT_TRUE(settled(model.loadShape(entries.back())));
  // One refresh raises the epoch to 1, which tells results of the earlier load from current ones.
  EXPECT_EQ(model.epochOf("auto-s1~bsrc"), 1);
  EXPECT_FALSE(model.label("old").has_value());
  ASSERT_NE(model.balancerList("auto-s1~bsrc"), nullptr);
  EXPECT_EQ(model.balancerList("auto-s1~bsrc")->members.front().name, "new");
}

TEST_F(AutoGroupModelTest, DisposeStopsTakingSnapshots) {
  model.dispose();
  // Taken after dispose(), so a difference could come only from the snapshot that follows.
  const int before = notified;
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a"}));
  EXPECT_FALSE(model.runningGroupOf("auto-s1").has_value());
  EXPECT_EQ(notified, before);
}

}  // namespace
}  // namespace vexo::app::tunnels
