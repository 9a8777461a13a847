// The selection queries on the running main group and the connect target
// of a tunnel id that may be an automatic entry.

#include "app/tunnels/auto/auto_selection.hpp"

#include <gtest/gtest.h>

#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;
namespace id = bridge::id;
using Kind = bridge::AutoGroupEventKind;

// Names are matched exactly, so "Linux" and the empty name are refused. The last check depends on
// the build: it holds only where the tests are compiled for one of the four platforms.
TEST(AutoSelection, SupportedPlatformsByName) {
  for (const char* name : {"windows", "linux", "macos", "android"}) EXPECT_TRUE(isSupportedPlatform(name)) << name;
  for (const char* name : {"ios", "fuchsia", "Linux", ""}) EXPECT_FALSE(isSupportedPlatform(name)) << name;
  EXPECT_TRUE(isSupportedPlatform());
}

class AutoSelectionTest : public AutoGroupFixture {
 protected:
  AutoSelectionTest() {
    // The group lists its members in reverse of the saved order. Its first member is therefore c
    // while the subscription's first plain entry is a, so a test can tell which fallback answered.
    entries = {server("a", "Alpha"), server("b", "Beta"), server("c", "Gamma"), automatic("auto-s1", {"c", "b", "a"})};
  }
  // Runs the waiting variant to its end and reduces the entry to its id. Log lines are collected
  // in logLines, so tests can check both that a failure is reported and that nothing else is.
  std::optional<std::string> target(const std::optional<std::string>& zaviraId, bool autoSelectOn,
                                    CurrentMemberLookup lookup = {}) {
    auto pending = resolveConnectTarget(core.api(), entries, zaviraId, autoSelectOn, std::move(lookup),
                                        [this](const std::string& l) { logLines.push_back(l); });
    const auto& entry = settled(pending);
    return entry ? std::optional(entryId(*entry)) : std::nullopt;
  }
  // The event carries the core's proxy name, so the member id needs the "PROXY-" prefix: "b" is
  // sent as "PROXY-b".
  void switchTo(const std::string& member) {
    model.onEvent(bridge::AutoGroupEvent{
        "auto-s1", 0, Kind{Kind::Switched{std::nullopt, "PROXY-" + member, AutoSwitchReason::slow}}});
  }
};

// The selection needs a running snapshot and answers only for the tunnel the snapshot belongs to,
// here auto-s1.
TEST_F(AutoSelectionTest, TheMainGroupIsTheFirstGroupNamedProxyWithItsAutomaticBlock) {
  EXPECT_FALSE(model.mainGroupSelection());
  auto snapshot = runningSnapshot("auto-s1", {"a", "b"});
  model.setRunningSnapshot(snapshot);
  const auto selection = model.mainGroupSelection();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->memberNames, (std::set<std::string>{"PROXY-a", "PROXY-b"}));
  EXPECT_TRUE(model.selectionFor("auto-s1"));
  EXPECT_FALSE(model.selectionFor("auto-s2"));
  // A first "PROXY" group without an automatic block hides a later one.
  bridge::ProxyGroupInfo plainGroup;
  plainGroup.name = "PROXY";
  // Placed at the front on purpose: the automatic group is still in the snapshot, but the search
  // stops at the first group of that name.
  snapshot.groups.insert(snapshot.groups.begin(), plainGroup);
  model.setRunningSnapshot(snapshot);
  EXPECT_FALSE(model.mainGroupSelection());
  EXPECT_FALSE(model.selectionFor("auto-s1"));
}

// A notice is tied to what the group runs now, while the remembered last good member is not: after
// the move to a and the end of the session the notice is gone, but cachedLastGood still gives b.
TEST_F(AutoSelectionTest, ASwitchNoticeLastsWhileTheGroupRunsItsMember) {
  answerMemory(false, {});
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"b", "a"}));  // "PROXY-b" current
  drain();
  switchTo("b");
  const auto notice = model.switchNoticeFor("auto-s1");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->to, "b");
  EXPECT_FALSE(model.switchNoticeFor("auto-s2"));
  model.setRunningSnapshot(runningSnapshot("auto-s1", {"a", "b"}));  // moved on to a
  EXPECT_FALSE(model.switchNoticeFor("auto-s1"));
  model.sessionEnded();
  EXPECT_FALSE(model.switchNoticeFor("auto-s1"));
  EXPECT_EQ(model.cachedLastGood("auto-s1"), "b");
  EXPECT_EQ(model.cachedLastGood("auto-s9"), std::nullopt);
}

// Each row runs through both variants, which must agree. In the rows with a concrete server the
// expected ids differ by source: with runsB and "PROXY-c" the running b wins, with runsNothing the
// same answer gives c. The prefixless "a" is dropped, and the group's first member c takes its
// place. "auto-s1~g9" has no entry, yet it is still recognised as an id of the subscription, so b
// is found.
TEST_F(AutoSelectionTest, ConnectTargets) {
  const CurrentMemberLookup runsB = [](const std::string&) { return std::optional<std::string>("b"); };
  const CurrentMemberLookup runsNothing = [](const std::string&) { return std::optional<std::string>(); };
  const struct {
    const char* what;
    std::optional<std::string> id;
    bool autoSelectOn;
    CurrentMemberLookup lookup;
    std::optional<std::string> lastGood;  // the core's answer
    std::optional<std::string> want;
    // 1 even where the running member wins, since the core is asked before the lookup is made.
    int coreCalls;
  } cases[] = {
      {"no id", std::nullopt, false, {}, std::nullopt, std::nullopt, 0},
      {"automatic choice on: the entry itself, core not asked", "auto-s1", true, runsB, "PROXY-a", "auto-s1", 0},
      {"a plain id stays", "a", false, runsB, "PROXY-c", "a", 0},
      {"an unknown id", "zz", false, {}, std::nullopt, std::nullopt, 0},
      {"the running member first", "auto-s1", false, runsB, "PROXY-c", "b", 1},
      {"then the last good server", "auto-s1", false, runsNothing, "PROXY-c", "c", 1},
      {"no lookup: the last good server", "auto-s1", false, {}, "PROXY-a", "a", 1},
      {"a last good name without the prefix: the group's first member", "auto-s1", false, {}, "a", "c", 1},
      {"nothing known: the group's first member", "auto-s1", false, {}, std::nullopt, "c", 1},
      {"a removed automatic id of the subscription", "auto-s1~g9", false, {}, "PROXY-b", "b", 1},
  };
  for (const auto& c : cases) {
    // The counter runs on across the rows, so each row compares the difference.
    const int before = core.calls(id::auto_last_good);
    core.answer(id::auto_last_good, c.lastGood);
    EXPECT_EQ(target(c.id, c.autoSelectOn, c.lookup), c.want) << c.what;
    EXPECT_EQ(core.calls(id::auto_last_good) - before, c.coreCalls) << c.what;
    // The tray's variant with the same last good member from its cache.
    const auto cached = c.lastGood ? proxyGroupSuffix(*c.lastGood) : std::nullopt;
    const auto now = resolveConnectTargetNow(entries, c.id, c.autoSelectOn, c.lookup, cached);
    EXPECT_EQ(now ? std::optional(entryId(*now)) : std::nullopt, c.want) << c.what;
  }
  // A last good name that cannot be used is not a failure and leaves no log line.
  EXPECT_TRUE(logLines.empty());
}

// The lookup gives a, while the group's first member is c, so the answer shows that the running
// member still decides after the failed call.
TEST_F(AutoSelectionTest, ALastGoodTheCoreCannotAnswerLeavesTheRunningMemberToDecide) {
  core.fail(id::auto_last_good, bridge::WgError{bridge::WgError::ZaviraInit{"see https://example.test/x?token=1"}});
  EXPECT_EQ(target("auto-s1", false, [](const std::string&) { return std::optional<std::string>("a"); }), "a");
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(logLines[0].starts_with("«Авто» fallback: the last good server of auto-s1 could not be read: "))
      << logLines[0];
  // The error text holds a URL with a query; no part of that query may reach the log.
  EXPECT_EQ(logLines[0].find("token"), std::string::npos) << logLines[0];
}

}  // namespace
}  // namespace vexo::app::tunnels
