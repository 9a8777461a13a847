/*
 * Checks the three group actions through the rig's controller and its proxies model over a fake
 * core. The fixture connects a tunnel, replaces the model's groups by a snapshot and starts an
 * action; calls held in the fake core let a test look at the state between the request and its
 * answer. Refusals are checked through the snack bar's text, colour and time on the manual clock.
 * The last test needs none of this and checks which members can be chosen.
 */
#include "app/tunnels/control/proxy_group_actions.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>

#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace control_testing;
using namespace std::chrono_literals;

// The first member becomes the current one, or "" for an empty list. front() is read before the
// list is moved: braces evaluate their parts from left to right, so the order of the fields
// matters here.
ProxyGroupView groupOf(std::string name, std::vector<std::string> members,
                       bridge::ProxyGroupKind kind = {bridge::ProxyGroupKind::Selector{}}) {
  ProxyGroupView g{std::move(name), std::move(kind), members.empty() ? "" : members.front(), std::move(members), {}};
  return g;
}

// host carries the catalogue and the messenger, and row is its child, so the texts for a message
// can be found from the row. messenger is declared after host and is therefore destroyed before
// the widget it was given.
class ProxyGroupActionsTest : public ::testing::Test {
 protected:
  ProxyGroupActionsTest() {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, catalogue);
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, r.clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.resize(480, 600);
    row = new QWidget(&host);
  }
  // Detached before the messenger is destroyed, so the app-wide key does not keep a pointer to it
  // into the next test.
  ~ProxyGroupActionsTest() override { shell::appScaffoldMessengerKey().detach(messenger.get()); }

  // Connected to "b" with groups "Choice" (a, b, c) and "Fast" (x, y).
  void connectWithGroups() {
    // Queued ahead of the connect, as nothing later in this helper reports the tunnel as
    // connected.
    r.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
    auto connecting = r.controller.connect(store_testing::wireGuard("b"), &r.appState, false);
    r.settle(connecting);
    ASSERT_NE(r.controller.runningSession(), nullptr);
    // Puts known groups in the model, whatever the connect brought.
    proxies().applySnapshot(ProxiesView{
        {groupOf("Choice", {"a", "b", "c"}), groupOf("Fast", {"x", "y"}, {bridge::ProxyGroupKind::UrlTest{}})}, {}});
  }
  ZaviraProxiesModel& proxies() { return *r.controller.proxies(); }
  // Joins the texts of all labels in the bar; empty when no bar is shown.
  QString snackText() const {
    QWidget* bar = messenger->currentWidget();
    if (bar == nullptr) return {};
    QString text;
    for (QLabel* label : bar->findChildren<QLabel*>()) text += label->text();
    return text;
  }

  QTemporaryDir dir;
  ControllerRig r{dir.path().toStdString()};
  std::shared_ptr<const texts::AppLocalizations> catalogue = texts::catalogueForLocale(QLocale("en"));
  QWidget host;
  QWidget* row = nullptr;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

TEST_F(ProxyGroupActionsTest, WithNoTunnelRunningNoActionCallsTheCore) {
  // The group exists in the model, so the missing session is the reason why no call is made.
  proxies().applySnapshot(ProxiesView{{groupOf("Choice", {"a", "b"})}, {}});
  auto all = testAllProxyGroups(r.controller);
  auto one = testProxyGroup(r.controller, "Choice");
  auto choice = chooseProxyGroupMember(row, r.controller, "Choice", "b");
  runPending();
  ASSERT_TRUE(all.ready() && one.ready() && choice.ready());
  EXPECT_FALSE(choice.get());
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay), 0);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_select_proxy), 0);
  EXPECT_TRUE(proxies().selecting().empty());
}

TEST_F(ProxyGroupActionsTest, AnAcceptedChoiceKeepsTheGroupMarkedUntilTheNextSnapshot) {
  connectWithGroups();
  // Stops the call inside the core, so the mark can be seen while the answer is still out.
  auto held = r.core.hold(id::ZaviraHandle_select_proxy);
  int notices = 0;
  QObject::connect(&proxies(), &ZaviraProxiesModel::changed, [&] { ++notices; });
  auto choice = chooseProxyGroupMember(row, r.controller, "Choice", "b");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_TRUE(proxies().isSelecting("Choice"));
  // The one notice is for the mark itself.
  EXPECT_EQ(notices, 1);
  held.release();
  ASSERT_TRUE(runUntil([&] { return choice.ready(); }));
  EXPECT_TRUE(choice.get());
  EXPECT_TRUE(proxies().isSelecting("Choice"));
  EXPECT_EQ(messenger->currentWidget(), nullptr);
  proxies().applySnapshot(ProxiesView{{groupOf("Choice", {"b", "a", "c"})}, {}});
  EXPECT_FALSE(proxies().isSelecting("Choice"));
}

TEST_F(ProxyGroupActionsTest, ARefusedChoiceDropsTheMarkAndShowsTheRedSnackBarFor4s) {
  connectWithGroups();
  // The message holds an address with a token: the reason must reach the snack bar and the token
  // must not.
  r.core.fail(id::ZaviraHandle_select_proxy,
              bridge::WgError{bridge::WgError::Clash{"proxy b refused by https://panel.example/sub?token=s3cret"}});
  auto choice = chooseProxyGroupMember(row, r.controller, "Choice", "b");
  ASSERT_TRUE(runUntil([&] { return choice.ready(); }));
  EXPECT_FALSE(choice.get());
  EXPECT_FALSE(proxies().isSelecting("Choice"));
  const QString text = snackText();
  EXPECT_TRUE(text.startsWith("Failed to switch: ")) << text.toStdString();
  EXPECT_TRUE(text.contains("proxy b refused")) << text.toStdString();
  EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
  EXPECT_EQ(messenger->colors().background, QColor::fromRgba(0xFFEF5350));
  // 3999 + 1 ms is exactly 4 s: the bar is still there just before and goes at that moment.
  r.clock->advance(3999ms);
  EXPECT_NE(messenger->currentWidget(), nullptr);
  r.clock->advance(1ms);
  EXPECT_TRUE(runUntil([&] { return messenger->currentWidget() == nullptr; }));
}

TEST_F(ProxyGroupActionsTest, ARefusalAfterTheRowIsGoneShowsNothing) {
  connectWithGroups();
  auto held = r.core.hold(id::ZaviraHandle_select_proxy);
  auto choice = chooseProxyGroupMember(row, r.controller, "Choice", "c");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // Deleting a child widget also takes it out of host, so host does not delete it again.
  delete row;
  row = nullptr;
  held.releaseWithError(bridge::WgError{bridge::WgError::Clash{"no such proxy"}});
  ASSERT_TRUE(runUntil([&] { return choice.ready(); }));
  EXPECT_FALSE(choice.get());
  EXPECT_FALSE(proxies().isSelecting("Choice"));
  EXPECT_EQ(messenger->currentWidget(), nullptr);
}

TEST_F(ProxyGroupActionsTest, AGroupTestProbesThreeMembersAtATimeAndStoresEachAnswer) {
  connectWithGroups();
  proxies().applySnapshot(ProxiesView{{groupOf("Many", {"m1", "m2", "m3", "m4", "m5"})}, {}});
  // The controller's own probes after the connect are done by now.
  runPending();
  // Counted from here, because probes after the connect may already have raised the total.
  const int before = r.core.calls(id::ZaviraHandle_test_proxy_delay);
  auto held = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  int notices = 0;
  QObject::connect(&proxies(), &ZaviraProxiesModel::changed, [&] { ++notices; });
  auto testing = testProxyGroup(r.controller, "Many");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 3; }));
  // A further turn of pending work would let a fourth probe start, if the limit allowed one.
  runPending();
  EXPECT_EQ(held.waiting(), 3);
  // Answers come back in call order: m1, m2, m3, then m4 and m5 as lanes free up.
  ASSERT_TRUE(held.releaseWith(std::uint32_t{42}));
  // m1's answer freed a lane for m4, so three are waiting again: m2, m3 and m4.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 3; }));
  // m2 fails and is stored without a delay; m5 takes its lane.
  ASSERT_TRUE(held.releaseWithError(bridge::WgError{bridge::WgError::Clash{"timeout"}}));
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 3; }));
  ASSERT_TRUE(held.releaseWith(std::uint32_t{0xFFFFFFFF}));  // the engine's negative answer
  ASSERT_TRUE(held.releaseWith(std::uint32_t{7}));
  ASSERT_TRUE(held.releaseWith(std::uint32_t{8}));
  ASSERT_TRUE(runUntil([&] { return testing.ready(); }));
  testing.get();
  const std::map<std::string, std::optional<int>> expected = {
      {"m1", 42}, {"m2", std::nullopt}, {"m3", std::nullopt}, {"m4", 7}, {"m5", 8}};
  EXPECT_EQ(proxies().delays(), expected);
  // One notice for each stored answer, the failed and the negative one included.
  EXPECT_EQ(notices, 5);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay) - before, 5);
  // An unknown group probes nothing.
  held.stop();
  auto unknown = testProxyGroup(r.controller, "Nobody");
  ASSERT_TRUE(runUntil([&] { return unknown.ready(); }));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay) - before, 5);
}

TEST_F(ProxyGroupActionsTest, TestAllRunsTheGroupsOneAfterTheOther) {
  connectWithGroups();
  runPending();
  auto held = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  auto testing = testAllProxyGroups(r.controller);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 3; }));
  // a, b and c get 10, 11 and 12; the loop further down gives x 20 and y 21.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held.releaseWith(std::uint32_t(10 + i)));
  // Only once "Choice" is done does "Fast" start.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  EXPECT_EQ(proxies().delays().size(), 3u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(held.releaseWith(std::uint32_t(20 + i)));
  ASSERT_TRUE(runUntil([&] { return testing.ready(); }));
  EXPECT_EQ(proxies().delays().size(), 5u);
  EXPECT_EQ(proxies().delays().at("y"), 21);
}

TEST_F(ProxyGroupActionsTest, ProbesThatAnswerAfterTheTunnelEndedStoreNothing) {
  connectWithGroups();
  runPending();
  auto held = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  auto testing = testProxyGroup(r.controller, "Choice");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 3; }));
  // The answers below come after this reset; storing them would bring back delays of a tunnel that
  // has ended.
  proxies().reset();  // the disconnect's clean-up
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held.releaseWith(std::uint32_t{5}));
  ASSERT_TRUE(runUntil([&] { return testing.ready(); }));
  EXPECT_TRUE(proxies().delays().empty());
}

TEST(ProxyGroupChoice, OnlyAnotherMemberOfASelectorGroupCanBeChosen) {
  struct Case {
    bridge::ProxyGroupKind kind;
    std::string member;
    bool choosable;
  };
  // groupOf makes "a" the current member, so "b" is the other one; of the kinds listed only
  // Selector allows choosing it.
  const Case cases[] = {
      {{bridge::ProxyGroupKind::Selector{}}, "b", true},
      {{bridge::ProxyGroupKind::Selector{}}, "a", false},  // the current one
      {{bridge::ProxyGroupKind::UrlTest{}}, "b", false},
      {{bridge::ProxyGroupKind::Fallback{}}, "b", false},
      {{bridge::ProxyGroupKind::LoadBalance{}}, "b", false},
      {{bridge::ProxyGroupKind::Other{"VexoAuto"}}, "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " " + std::to_string(c.kind.value.index()));
    EXPECT_EQ(canChooseMember(groupOf("G", {"a", "b"}, c.kind), c.member), c.choosable);
  }
}

}  // namespace
}  // namespace vexo::app::tunnels
