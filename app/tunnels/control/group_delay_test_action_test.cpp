/*
 * Drives testGroupMembers against a scripted core and hand-made sources, then checks the sources
 * that groupTestSourcesOf binds to a controller. The fixture fills GroupTestSources and
 * GroupTestPage with lambdas over its own fields, so a test steers the action by changing a field
 * or replacing a lambda before the call. Outcomes are read back from the calls the core recorded,
 * the group model's memory, and the busy marks and notices that the page lambdas collect.
 */
#include "app/tunnels/control/group_delay_test_action.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <stdexcept>

#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;
namespace id = bridge::id;

class GroupDelayTestAction : public AutoGroupFixture {
 protected:
  // `sources.testRunningGroup` stays empty here, so a test that sets `connected` and provides a
  // session must also supply it. The lambdas capture `this`, so copies of `sources` and `page`
  // still read and write this fixture.
  GroupDelayTestAction() {
    // The automatic entry has to stay last, because autoEntry() returns entries.back().
    entries = {server("a", "Alpha"), server("b", "Beta"), automatic("auto-s1", {"a", "b"})};
    setContent("a", "text-a");
    setContent("b", "text-b");
    answerMemory(false, {});
    sources.isConnectedEntry = [this](const ZaviraEntry&) { return connected; };
    sources.runningSession = [] { return std::shared_ptr<ZaviraSession>(); };
    sources.tunnelHandle = [] { return std::optional<bridge::ZaviraHandle>(); };
    sources.groups = &model;
    sources.tester = &tester;
    page.setBusy = [this](bool busy) { busyMarks.push_back(busy); };
    page.shown = [] { return true; };
    page.notice = [this](const QString& text) { notices.push_back(text); };
    page.texts = catalogue.get();
  }
  const ZaviraEntry& autoEntry() const { return entries.back(); }

  std::unique_ptr<texts::AppLocalizations> catalogue = texts::catalogueForLocale(QLocale(QLocale::English));
  MemberDelayTester tester{MemberDelayTester::throwAwayEngine(core.api()), MemberDelayTester::storedContent(store)};
  GroupTestSources sources;
  GroupTestPage page;
  bool connected = false;
  std::vector<bool> busyMarks;
  std::vector<QString> notices;
};

// Member "a" answers 25 ms and "b" answers an error, so both are sent to the core but a single
// ping is recorded.
TEST_F(GroupDelayTestAction, NotConnectedTestsTheMembersAndRecordsTheirPings) {
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"a", 25u, std::nullopt});
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"b", std::nullopt, std::string("x")});
  core.addStreamMessage(id::test_subscription_delays_stream, {2});
  settledVoid(testGroupMembers(autoEntry(), sources, page));
  const auto [pairs] = core.lastArgs<std::vector<bridge::SubscriptionEntry>>(id::test_subscription_delays_stream);
  EXPECT_EQ(pairs, (std::vector<bridge::SubscriptionEntry>{{"a", "text-a"}, {"b", "text-b"}}));
  EXPECT_EQ(tester.latencyResults("s1")->at("a").delayMs, 25);  // the test key is the subscription id
  // The same delay sits under two keys: the tester files it under "s1", the group model under the
  // entry id "auto-s1".
  EXPECT_EQ(model.memory("auto-s1")->measured.at("a").pingMs, 25);
  const auto [key, samples] = core.lastArgs<std::string, std::vector<bridge::PingSample>>(id::auto_memory_record_pings);
  ASSERT_EQ(samples.size(), 1u);
  // The recorded sample names the member with the "PROXY-" prefix, while the delay request and the
  // results use the bare id "a".
  EXPECT_EQ(samples[0].member, "PROXY-a");
  EXPECT_TRUE(notices.empty());
  // The page's busy mark belongs to the running group's probe; the member test leaves it alone.
  EXPECT_TRUE(busyMarks.empty());
}

// The future still settles without a failure: the stream's error ends up in the notice's text, and
// nothing is recorded.
TEST_F(GroupDelayTestAction, AFailedMemberTestIsThePagesNotice) {
  core.streamError(id::test_subscription_delays_stream, "engine gone");
  settledVoid(testGroupMembers(autoEntry(), sources, page));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Latency test failed: engine gone");
  EXPECT_EQ(core.calls(id::auto_memory_record_pings), 0);
}

// Three runs share one fixture, so the lists accumulate: a probe that succeeds, one that fails,
// and one without a session.
TEST_F(GroupDelayTestAction, ConnectedProbesTheRunningGroupAndClearsTheBusyMark) {
  connected = true;
  std::vector<std::string> groups;
  bool fail = false;
  // The pointer has to be non-null to count as a session. The deleter does nothing, so dropping
  // the last reference never touches the made-up address.
  sources.runningSession = [] {
    // A session object is only passed on, never used here.
    return std::shared_ptr<ZaviraSession>(reinterpret_cast<ZaviraSession*>(0x1), [](ZaviraSession*) {});
  };
  // `fail` is captured by reference, so setting it later changes the answer of this same lambda,
  // even through the copies of `sources`.
  sources.testRunningGroup = [&](std::shared_ptr<ZaviraSession>, std::string group) {
    groups.push_back(group);
    return fail ? bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("probe")))
                : shell::settledFuture();
  };
  settledVoid(testGroupMembers(autoEntry(), sources, page));
  EXPECT_EQ(groups, (std::vector<std::string>{"PROXY"}));
  EXPECT_EQ(busyMarks, (std::vector<bool>{true, false}));
  fail = true;
  // This run is expected to fail, so it is waited for by hand and its failure inspected. The
  // second true/false pair shows that the busy mark is cleared on failure too.
  auto failing = testGroupMembers(autoEntry(), sources, page);
  ASSERT_TRUE(testing::runUntil([&] { return failing.ready(); }));
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(busyMarks, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(notices.empty());
  // Neither run fell back to the member test, not even after the failed probe.
  EXPECT_EQ(core.calls(id::test_subscription_delays_stream), 0);

  // Connected without a session: nothing happens.
  sources.runningSession = [] { return std::shared_ptr<ZaviraSession>(); };
  settledVoid(testGroupMembers(autoEntry(), sources, page));
  EXPECT_EQ(groups.size(), 2u);
}

// The sources bound to a connected controller: the running entry, its
// handle, and the automatic group's members probed by the core's member test.
TEST(GroupDelayTestSources, BoundToTheControllerProbeTheRunningGroupsMembers) {
  // Declared first so that it is destroyed last, after the rig that works in it.
  QTemporaryDir dir;
  control_testing::ControllerRig r{dir.path().toStdString()};
  AutoGroupModel groups{r.core.api(), r.store, [] { return std::vector<ZaviraEntry>{}; }, r.clock};
  MemberDelayTester tester{MemberDelayTester::throwAwayEngine(r.core.api()), MemberDelayTester::storedContent(r.store)};
  const GroupTestSources sources = groupTestSourcesOf(r.controller, groups, &tester, {});
  EXPECT_FALSE(sources.isConnectedEntry(store_testing::wireGuard("a")));
  EXPECT_FALSE(sources.tunnelHandle());
  r.connectSaved("a");
  // A fatal assertion inside a helper leaves just that helper, so the test has to stop itself here
  // if connecting failed.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sources.isConnectedEntry(store_testing::wireGuard("a")));
  EXPECT_FALSE(sources.isConnectedEntry(store_testing::wireGuard("b")));
  ASSERT_TRUE(sources.tunnelHandle());
  EXPECT_EQ(sources.tunnelHandle()->address(), r.controller.runningSession()->handle().address());

  // The group has two members, which is why two member tests are expected below.
  r.controller.proxies()->applySnapshot(ProxiesView{
      {ProxyGroupView{"PROXY", {bridge::ProxyGroupKind::UrlTest{}}, "PROXY-x", {"PROXY-x", "PROXY-y"}, {}}}, {}});
  testing::runPending();
  r.core.answer(id::ZaviraHandle_test_member_delay, std::uint32_t{42});
  // Taken as a baseline, so that the check holds whatever number of proxy probes came before.
  const int proxyProbes = r.core.calls(id::ZaviraHandle_test_proxy_delay);
  auto probing = sources.testRunningGroup(sources.runningSession(), "PROXY");
  r.settle(probing);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_member_delay), 2);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay), proxyProbes);
  EXPECT_EQ(r.controller.proxies()->delays().at("PROXY-y"), 42);
}

}  // namespace
}  // namespace vexo::app::tunnels
