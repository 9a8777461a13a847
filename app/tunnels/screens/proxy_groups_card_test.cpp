// The proxy groups card: "Test all" only with two listed groups, the sweep
// through every group of the snapshot one after another with at most three
// probes in flight, and the delays shown as they arrive.

#include "app/common/display_controls.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/proxy_groups_card.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace control_testing;
using namespace std::chrono_literals;

// The engine's automatic group is of kind other, "VexoAuto", with its part.
ProxyGroupView cardGroup(std::string name, std::vector<std::string> members, bool automatic = false) {
  // The first member doubles as the current one, so the list must not be empty: front() on an
  // empty vector is undefined. The members are passed by value and copied, so the same list fills
  // both fields.
  ProxyGroupView g{std::move(name), {bridge::ProxyGroupKind::Selector{}}, members.front(), members, {}};
  // An automatic group differs from the others in two ways, its kind and its filled part. The name
  // is read back from g because the parameter has already been moved from.
  if (automatic) {
    g.kind = {bridge::ProxyGroupKind::Other{"VexoAuto"}};
    g.autoGroup = AutoGroupView{g.name, std::nullopt, {}};
  }
  return g;
}

// A table of snapshots against the expected answer, with no widget involved. Two groups in the
// snapshot are not enough: "v2ray" beside the automatic "Auto" gives one listed group and so no
// button, while "v2ray" beside "trojan" gives two.
TEST(ProxyGroupsCardRules, TestAllNeedsTwoListedGroups) {
  // A group of another kind is listed whatever the snapshot says beside it.
  ProxyGroupView selectorWithPart = cardGroup("Chosen", {"a"});
  // Only the part is filled in and the kind stays Selector. The table expects this group to count
  // as listed, which pins the decision to the kind and not to the presence of the part.
  selectorWithPart.autoGroup = AutoGroupView{"Chosen", std::nullopt, {}};
  const struct {
    std::vector<ProxyGroupView> groups;
    bool testAll;
  } cases[] = {
      {{}, false},
      {{cardGroup("v2ray", {"a"})}, false},
      {{cardGroup("v2ray", {"a"}), cardGroup("Auto", {"a"}, true)}, false},  // the automatic one is not listed
      {{cardGroup("v2ray", {"a"}), selectorWithPart}, true},
      {{cardGroup("v2ray", {"a"}), cardGroup("trojan", {"b"})}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(showsTestAll(ProxiesView{c.groups, {}}), c.testAll) << c.groups.size();
}

// A bare host with the texts and a controller, for tests that drive the card without layout, theme
// or snack bars. Cards get the host as parent and find the texts through it.
class ProxyGroupsCardTest : public ::testing::Test {
 protected:
  ProxyGroupsCardTest() {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
  }
  // The tunnel is connected first, because without one a sweep sends no probes. The proxies map
  // stays empty, as these tests look at delays and not at member types.
  void connectWith(std::vector<ProxyGroupView> groups) {
    r.connectSaved("a");
    r.controller.proxies()->applySnapshot(ProxiesView{std::move(groups), {}});
  }
  QString delayShown(const std::string& member) {
    runPending();
    auto* label = host.findChild<QLabel*>(QString::fromStdString("proxy-group-delay-" + member));
    return label ? label->text() : QStringLiteral("<none>");
  }

  // The order of these members matters. The rig is built from the path of the directory, so the
  // directory comes first. Destruction runs backwards: the host goes first and takes its child
  // cards with it while the controller they refer to is still alive.
  QTemporaryDir dir;
  ControllerRig r{dir.path().toStdString()};
  QWidget host;
};

TEST_F(ProxyGroupsCardTest, WithNoTunnelTestAllDoesNothing) {
  // Two listed groups are given on purpose, so the number of groups cannot be the reason why no
  // probe is sent. Only the missing connection is left.
  r.controller.proxies()->applySnapshot(ProxiesView{{cardGroup("v2ray", {"a"}), cardGroup("trojan", {"b"})}, {}});
  // The card lives on the stack although it has a parent. It is destroyed at the end of the test
  // body, before the host, and a QWidget leaves its parent when it dies, so it is not deleted
  // twice.
  ProxyGroupsCard card(r.controller, &host);
  card.testAll();
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay), 0);
}

// Follows one sweep from the click to the last delay by holding each probe and ending them one by
// one. The groups have 7, 2 and 1 members with different names, so a complete sweep leaves 10
// delays.
TEST_F(ProxyGroupsCardTest, TestAllSweepsEveryGroupAtMostThreeProbesAtOnce) {
  connectWith({cardGroup("v2ray", {"v1", "v2", "v3", "v4", "v5", "v6", "v7"}), cardGroup("trojan", {"t1", "t2"}),
               cardGroup("Auto", {"u1"}, true)});
  auto* card = new ProxyGroupsCard(r.controller, &host);
  runPending();
  auto* all = card->findChild<QPushButton*>(QStringLiteral("proxy-groups-test-all"));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->text(), QStringLiteral("Test all"));
  ASSERT_NE(card->findChild<QPushButton*>(QStringLiteral("proxy-group-test-trojan")), nullptr);
  // The automatic group gets no test button of its own, yet its member "u1" is probed further
  // down. What the card lists and what the sweep covers are two different sets.
  EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("proxy-group-test-Auto")), nullptr);

  // The hold must be in place before the click. It parks the probes inside the fake core, so the
  // number waiting is the number in flight and the test decides when each one ends.
  auto held = r.core.hold(id::ZaviraHandle_test_proxy_delay);
  all->click();
  // Seven members of "v2ray": three at a time, the fourth only after one ended.
  int released = 0;
  // Each round ends exactly one probe, so seven rounds use up "v2ray". Right after a release the
  // count may be 2 until the next probe starts, which is why later rounds check only the upper
  // limit and the first alone asks for exactly 3.
  for (int round = 0; round < 7; ++round) {
    ASSERT_TRUE(runUntil([&] { return held.waiting() > 0; }));
    EXPECT_LE(held.waiting(), 3);
    if (round == 0) {
      EXPECT_EQ(held.waiting(), 3);
    }
    if (round == 2) {
      // One failure in the middle shows that the sweep goes on after an error: v4 to v7 must still
      // be probed for the remaining rounds to find something waiting.
      ASSERT_TRUE(held.releaseWithError(bridge::WgError{bridge::WgError::ZaviraInit{"probe"}}));  // v3 fails
    } else {
      // The value carries the round, so a delay can be traced to its member: round 0 gives v1 100
      // ms and round 6 gives v7 106 ms. This relies on held probes being released in the order
      // they were started.
      ASSERT_TRUE(held.releaseWith(std::uint32_t(100 + round)));
    }
    ++released;
  }
  EXPECT_EQ(delayShown("v1"), QStringLiteral("100 ms"));
  // A failed probe shows the dash used for an unknown delay, not an error text or an empty label.
  EXPECT_EQ(delayShown("v3"), QStringLiteral("\u2014"));
  // Then "trojan", then the automatic group the card does not list.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  // In the same order t1 gets 20 and t2 gets 21. Both were waiting together, so a group smaller
  // than the limit is probed all at once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(held.releaseWith(std::uint32_t(20 + i)));
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  ASSERT_TRUE(held.releaseWith(std::uint32_t{30}));
  // Ten entries are 7 + 2 + 1. The failed v3 has to be among them, so a failure is stored as an
  // entry without a value and not left out.
  ASSERT_TRUE(runUntil([&] { return r.controller.proxies()->delays().size() == 10; }));
  EXPECT_EQ(delayShown("t2"), QStringLiteral("21 ms"));
  // Read from the controller because the card has no label for a member of an unlisted group.
  EXPECT_EQ(r.controller.proxies()->delays().at("u1"), 30);
  EXPECT_EQ(released, 7);
}

// Maps each kind to its label and glyph. The named kinds have fixed labels, while kind other shows
// the text it carries: "Relay" stays "Relay" and gets the question mark.
TEST(ProxyGroupsCardRules, KindLabelsAndIcons) {
  using K = bridge::ProxyGroupKind;
  const struct {
    K kind;
    QString label;
    ProxyGroupGlyph glyph;
  } cases[] = {
      {{K::Selector{}}, QStringLiteral("Selector"), ProxyGroupGlyph::person},
      {{K::UrlTest{}}, QStringLiteral("URLTest"), ProxyGroupGlyph::sparkles},
      {{K::Fallback{}}, QStringLiteral("Fallback"), ProxyGroupGlyph::shield},
      {{K::LoadBalance{}}, QStringLiteral("LoadBalance"), ProxyGroupGlyph::balance},
      {{K::Other{"Relay"}}, QStringLiteral("Relay"), ProxyGroupGlyph::question},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyGroupKindLabel(c.kind), c.label);
    EXPECT_EQ(proxyGroupKindGlyph(c.kind), c.glyph) << c.label.toStdString();
  }
  // The engine's own automatic group is listed through the automatic entries.
  const ProxyGroupView engineAuto{"PROXY", {K::Other{"VexoAuto"}}, "a", {"a"}, {}};
  // The part is empty here and the group is still left out. Together with the selector that has a
  // part and is listed, this shows that the kind alone decides.
  EXPECT_TRUE(listedProxyGroups(ProxiesView{{engineAuto}, {}}).empty());
}

// A shown card under the app's texts, theme and snack bars.
class ProxyGroupsPageTest : public ::testing::Test {
 protected:
  ProxyGroupsPageTest() {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    shell::installTheme(&host, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
    // The messenger runs on the rig's clock, so a test can move a snack bar's time forward by hand
    // without waiting.
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, r.clock);
    // The key is shared by the whole process and holds a pointer to this fixture's messenger, so
    // the destructor has to detach it again.
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.resize(480, 700);
    // The layout takes the host as its parent and becomes its layout, which showCard() relies on
    // when it adds the card.
    new QVBoxLayout(&host);
  }
  // The destructor body runs before the members are destroyed, so the key lets go of the messenger
  // while it still exists.
  ~ProxyGroupsPageTest() override { shell::appScaffoldMessengerKey().detach(messenger.get()); }

  // As in cardGroup(), the first member is the current one and the list must not be empty.
  // Reordering the members is therefore how a test expresses a switch: {"trojan", "v2ray"} means
  // that trojan is now in use.
  static ProxyGroupView group(std::string name, bridge::ProxyGroupKind kind, std::vector<std::string> members) {
    return ProxyGroupView{std::move(name), std::move(kind), members.front(), members, {}};
  }
  // The snapshot is applied before the card is built, so its first build already has the groups.
  // Only v2ray and trojan have a type in the proxies map; other member names fall back to the
  // dash. Pass false for connected when the tunnel must stay stopped or is already up.
  ProxyGroupsCard* showCard(std::vector<ProxyGroupView> groups, bool connected = true) {
    if (connected) r.connectSaved("a");
    r.controller.proxies()->applySnapshot(ProxiesView{std::move(groups), {{"v2ray", "Vmess"}, {"trojan", "Trojan"}}});
    auto* card = new ProxyGroupsCard(r.controller, &host);
    host.layout()->addWidget(card);
    host.show();
    runPending();
    return card;
  }
  template <typename W>
  W* named(QWidget* in, const QString& name) {
    return in->findChild<W*>(name);
  }
  // Gives the glyph at the right end of a group's tile, after pending refreshes have run. A
  // missing tile or mark yields the question glyph, which no test here expects in that place, so
  // the lookup failing shows up as a mismatch.
  ProxyGroupGlyph trailingOf(ProxyGroupsCard* card, const QString& groupName) {
    runPending();
    auto* tile = named<QWidget>(card, QStringLiteral("proxy-group-tile-") + groupName);
    auto* mark = tile ? tile->findChild<ProxyGroupKindIcon*>(QStringLiteral("proxy-group-trailing")) : nullptr;
    return mark ? mark->glyph() : ProxyGroupGlyph::question;
  }
  QString snackText() const { return shell::shownSnackText(*messenger); }

  // The messenger is declared last and so destroyed first, before the host it was built on. The
  // host in turn goes before the rig, so the cards never outlive their controller.
  QTemporaryDir dir;
  ControllerRig r{dir.path().toStdString()};
  QWidget host;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

TEST_F(ProxyGroupsPageTest, HeaderCountsTheListedGroupsAndTakesNoRoomWithoutOne) {
  using K = bridge::ProxyGroupKind;
  const struct {
    std::vector<ProxyGroupView> groups;
    bool shown;
    QString title;
    bool testAll;
  } cases[] = {
      {{group("PROXY", {K::Other{"VexoAuto"}}, {"v2ray"})}, false, {}, false},
      {{group("PROXY", {K::Selector{}}, {"v2ray"})}, true, QStringLiteral("Proxy group"), false},
      {{group("PROXY", {K::Selector{}}, {"v2ray"}), group("Fast", {K::UrlTest{}}, {"trojan"})},
       true,
       QStringLiteral("Proxy groups"),
       true},
  };
  // The cases share one rig, so only the first round connects; later rounds just replace the
  // snapshot.
  bool connected = false;
  for (const auto& c : cases) {
    auto* card = showCard(c.groups, !connected);
    connected = true;
    EXPECT_EQ(card->isVisible(), c.shown) << c.groups.size();
    if (c.shown) {
      // The title is looked up only for a visible card, since the pointer is used without a null
      // check.
      EXPECT_EQ(named<QLabel>(card, QStringLiteral("proxy-groups-title"))->text(), c.title);
    }
    EXPECT_EQ(named<QPushButton>(card, QStringLiteral("proxy-groups-test-all")) != nullptr, c.testAll);
    // Deleting the card also removes it from the host and its layout, so the next case starts with
    // an empty page.
    delete card;
  }
}

TEST_F(ProxyGroupsPageTest, TilesStartClosedAndOnlyOtherSelectorMembersCanBeTapped) {
  using K = bridge::ProxyGroupKind;
  auto* card = showCard({group("PROXY", {K::Selector{}}, {"v2ray", "trojan", "gone"}),
                         group("Fast", {K::UrlTest{}}, {"v2ray", "trojan"}),
                         group("Relay", {K::Other{"Relay"}}, {"v2ray"})});
  // The body of a closed tile exists but is hidden, hence the check for visibility and not for a
  // null pointer.
  auto* body = named<QWidget>(named<QWidget>(card, QStringLiteral("proxy-group-tile-PROXY")),
                              QStringLiteral("proxy-group-body"));
  ASSERT_NE(body, nullptr);
  EXPECT_FALSE(body->isVisible());
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-group-tile-PROXY"))
                        ->findChild<QWidget*>(QStringLiteral("proxy-group-head")),
                    Qt::LeftButton);
  runPending();
  EXPECT_TRUE(card->groupOpen("PROXY"));
  // The body is looked up again after the click, so the check does not depend on the tile having
  // kept its old widgets.
  body = named<QWidget>(named<QWidget>(card, QStringLiteral("proxy-group-tile-PROXY")),
                        QStringLiteral("proxy-group-body"));
  EXPECT_TRUE(body->isVisible());
  const struct {
    QString row;
    bool enabled;
    QString type;
  } rows[] = {
      {QStringLiteral("PROXY/v2ray"), false, QStringLiteral("Vmess")},  // the current member
      {QStringLiteral("PROXY/trojan"), true, QStringLiteral("Trojan")},
      {QStringLiteral("PROXY/gone"), true, QStringLiteral("—")},         // not in the proxies map
      {QStringLiteral("Fast/trojan"), false, QStringLiteral("Trojan")},  // the engine chooses
      {QStringLiteral("Relay/v2ray"), false, QStringLiteral("Vmess")},
  };
  for (const auto& c : rows) {
    // Row names join group and member, because the same member can sit in several groups: trojan
    // can be tapped under PROXY but not under Fast.
    auto* row = named<ProxyMemberRow>(card, QStringLiteral("proxy-member-") + c.row);
    ASSERT_NE(row, nullptr) << c.row.toStdString();
    EXPECT_EQ(row->isEnabled(), c.enabled) << c.row.toStdString();
    EXPECT_EQ(named<QLabel>(row, QStringLiteral("proxy-member-type"))->text(), c.type);
  }
  auto* relay = named<QWidget>(card, QStringLiteral("proxy-group-tile-Relay"));
  // The subtitle joins the kind's label and the current member, and for kind other the label is
  // the carried text.
  EXPECT_EQ(named<QLabel>(relay, QStringLiteral("proxy-group-subtitle"))->text(), QStringLiteral("Relay · now: v2ray"));
  // Tapping the current member or a URL-test member asks nothing.
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/v2ray")), Qt::LeftButton);
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-Fast/trojan")), Qt::LeftButton);
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_select_proxy), 0);
}

// An accepted selection is not yet a switch. The test walks through held, accepted and confirmed
// by a snapshot, and checks the mark and the current row at each stage.
TEST_F(ProxyGroupsPageTest, AnAcceptedTapKeepsTheProgressMarkUntilTheNextSnapshotMovesTheRadio) {
  using K = bridge::ProxyGroupKind;
  auto* card = showCard(
      {group("PROXY", {K::Selector{}}, {"v2ray", "trojan"}), group("Fast", {K::UrlTest{}}, {"v2ray"})});
  card->setGroupOpen("PROXY", true);
  runPending();
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::expandMore);
  auto held = r.core.hold(id::ZaviraHandle_select_proxy);
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/trojan")), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::progress);
  // Progress is kept per group, so a selection in PROXY leaves the mark of Fast alone.
  EXPECT_EQ(trailingOf(card, "Fast"), ProxyGroupGlyph::expandMore);
  held.release();
  runPending();
  // The engine has answered, but the last snapshot still names v2ray. The card keeps showing that
  // member with the progress mark and does not guess the outcome.
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::progress);
  EXPECT_TRUE(named<ProxyMemberRow>(card, QStringLiteral("proxy-member-PROXY/v2ray"))->isCurrent());
  // This snapshot is written out in full because trojan is current while being second in the list,
  // which group() cannot express.
  r.controller.proxies()->applySnapshot(
      ProxiesView{{ProxyGroupView{"PROXY", {K::Selector{}}, "trojan", {"v2ray", "trojan"}, {}}}, {}});
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::expandMore);
  EXPECT_TRUE(named<ProxyMemberRow>(card, QStringLiteral("proxy-member-PROXY/trojan"))->isCurrent());
  EXPECT_TRUE(card->groupOpen("PROXY"));  // a new snapshot keeps the tile open
  EXPECT_EQ(messenger->currentWidget(), nullptr);
}

TEST_F(ProxyGroupsPageTest, ARefusedTapShowsTheRedSnackBarFor4sAndBringsTheArrowBack) {
  using K = bridge::ProxyGroupKind;
  auto* card = showCard({group("PROXY", {K::Selector{}}, {"v2ray", "trojan"})});
  card->setGroupOpen("PROXY", true);
  runPending();
  // The failure is set up before the tap, so the selection is refused as soon as the core handles
  // it.
  r.core.fail(id::ZaviraHandle_select_proxy, bridge::WgError{bridge::WgError::Clash{"proxy trojan is not found"}});
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/trojan")), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return messenger->currentWidget() != nullptr; }));
  const QString text = snackText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to switch: "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("proxy trojan is not found"))) << text.toStdString();
  // A refusal ends the progress at once, with no snapshot needed, unlike an accepted tap. The
  // current row has not moved either.
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::expandMore);
  EXPECT_TRUE(named<ProxyMemberRow>(card, QStringLiteral("proxy-member-PROXY/v2ray"))->isCurrent());
  // 3999 ms and then 1 ms more make exactly 4 s, so both a shorter and a longer display time would
  // fail. The last step polls because removing the bar may take further event loop turns.
  r.clock->advance(3999ms);
  EXPECT_NE(messenger->currentWidget(), nullptr);
  r.clock->advance(1ms);
  EXPECT_TRUE(runUntil([&] { return messenger->currentWidget() == nullptr; }));
}

// The values sit at the edges of the colour steps: 499 and 500 must fall on different sides of
// one, and a member without a value has a look of its own.
TEST_F(ProxyGroupsPageTest, DelaysShowInTheSharedLatencyBadge) {
  using K = bridge::ProxyGroupKind;
  auto* card = showCard({group("PROXY", {K::Selector{}}, {"fast", "fair", "slow", "unknown"})});
  card->setGroupOpen("PROXY", true);
  const struct {
    const char* member;
    std::optional<std::int64_t> ms;
    QString text;
  } cases[] = {{"fast", 99, "99 ms"}, {"fair", 499, "499 ms"}, {"slow", 500, "500 ms"}, {"unknown", std::nullopt, "—"}};
  for (const auto& c : cases) r.controller.proxies()->setDelay(c.member, c.ms);
  runPending();
  QStringList sheets;
  for (const auto& c : cases) {
    auto* badge = named<QLabel>(card, QStringLiteral("proxy-group-delay-") + c.member);
    ASSERT_NE(badge, nullptr) << c.member;
    // A badge built from the same value serves as the reference, so the test holds no colours of
    // its own. It has no parent, hence the unique_ptr.
    const std::unique_ptr<QLabel> shared(new common::LatencyBadge(c.ms));
    EXPECT_EQ(badge->text(), c.text) << c.member;
    EXPECT_EQ(badge->styleSheet(), shared->styleSheet()) << c.member;
    sheets << badge->styleSheet();
  }
  // Equality with the shared badge would also hold if every badge looked alike. Four sheets left
  // after removing duplicates prove that the four looks differ.
  sheets.removeDuplicates();
  EXPECT_EQ(sheets.size(), 4) << "green, orange, red and grey";
}

TEST_F(ProxyGroupsPageTest, TheLogNamesEachNewCurrentMemberAndEachSelectionStarted) {
  // The switch is made before the log collector and the card, so the lines written while the card
  // is first built are caught too.
  shell::UiTestLogSwitch testLog(true);
  using K = bridge::ProxyGroupKind;
  shell::UiLogLines log;
  auto* card = showCard(
      {group("PROXY", {K::Selector{}}, {"v2ray", "trojan"}), group("Fast", {K::UrlTest{}}, {"trojan"})});
  card->setGroupOpen("PROXY", true);
  runPending();
  // On the first build each listed group counts as news, so both are logged in list order.
  EXPECT_EQ(log.starting("proxy groups card: now "),
            (QStringList{"proxy groups card: now PROXY v2ray", "proxy groups card: now Fast trojan"}));
  auto held = r.core.hold(id::ZaviraHandle_select_proxy);
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/trojan")), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(log.starting("proxy groups card: selecting "), QStringList{"proxy groups card: selecting PROXY"});
  held.release();
  // Clearing here drops the first "now" lines and the "selecting" line, so the checks below see
  // only what comes later.
  log.clear();
  // Putting trojan first makes it current in PROXY. Fast keeps trojan and must not be logged
  // again.
  r.controller.proxies()->applySnapshot(ProxiesView{
      {group("PROXY", {K::Selector{}}, {"trojan", "v2ray"}), group("Fast", {K::UrlTest{}}, {"trojan"})}, {}});
  runPending();
  // Only the group whose member changed is news; the tap on a stopped
  // tunnel starts nothing and says nothing.
  EXPECT_EQ(log.starting("proxy groups card: now "), QStringList{"proxy groups card: now PROXY trojan"});
  auto disconnecting = r.controller.disconnect();
  r.settle(disconnecting);
  r.controller.proxies()->applySnapshot(ProxiesView{{group("PROXY", {K::Selector{}}, {"trojan", "v2ray"})}, {}});
  runPending();
  card->setGroupOpen("PROXY", true);
  runPending();
  // v2ray is not the current member here, so in a running tunnel this tap would start a selection.
  // Only the stopped tunnel holds it back.
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/v2ray")), Qt::LeftButton);
  runPending();
  EXPECT_TRUE(log.starting("proxy groups card: selecting ").isEmpty());
}

// The buttons are there and can be clicked without a tunnel, but none of them may reach the core.
// Two selectors are used so that "Test all" exists, and the tapped trojan is not the current
// member.
TEST_F(ProxyGroupsPageTest, WithTheTunnelStoppedTapsAndTestsDoNothing) {
  using K = bridge::ProxyGroupKind;
  auto* card = showCard({group("PROXY", {K::Selector{}}, {"v2ray", "trojan"}), group("B", {K::Selector{}}, {"trojan"})},
                        /*connected=*/false);
  card->setGroupOpen("PROXY", true);
  runPending();
  QTest::mouseClick(named<QWidget>(card, QStringLiteral("proxy-member-PROXY/trojan")), Qt::LeftButton);
  named<QPushButton>(card, QStringLiteral("proxy-group-test-PROXY"))->click();
  named<QPushButton>(card, QStringLiteral("proxy-groups-test-all"))->click();
  runPending();
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_select_proxy), 0);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_proxy_delay), 0);
  // No progress mark may appear either: with no request sent, nothing would come back to remove
  // it.
  EXPECT_EQ(trailingOf(card, "PROXY"), ProxyGroupGlyph::expandMore);
}

// Renders one card with many states at once: an open and several closed tiles, four kinds, known
// and unknown types and delays. The check covers only the number of pictures written, not how they
// look.
TEST(ProxyGroupsCardLooks, Screenshots) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  ControllerRig rig{dir.path().toStdString()};
  using K = bridge::ProxyGroupKind;
  auto proxies = rig.controller.proxies();
  proxies->applySnapshot(
      ProxiesView{{ProxyGroupView{"PROXY", {K::Selector{}}, "v2ray", {"v2ray", "trojan", "slow", "backup"}, {}},
                   ProxyGroupView{"Fast", {K::UrlTest{}}, "trojan", {"v2ray", "trojan"}, {}},
                   ProxyGroupView{"Spread", {K::LoadBalance{}}, "v2ray", {"v2ray"}, {}},
                   ProxyGroupView{"Relay", {K::Other{"Relay"}}, "v2ray", {"v2ray"}, {}}},
                  {{"v2ray", "Vmess"}, {"trojan", "Trojan"}}});
  proxies->setDelay("v2ray", 84);
  proxies->setDelay("trojan", 132);
  proxies->setDelay("slow", 640);
  proxies->setDelay("backup", std::nullopt);
  // Sets the progress state directly, so the picture shows the mark without a selection running in
  // the core.
  proxies->setSelecting("Fast", true);
  const QStringList written = testing::grabScreens(
      QStringLiteral("proxy-groups"),
      [&rig] {
        // The page is built inside the callback, so each call makes a fresh one. The rig is
        // captured by reference and outlives the grabbing, which happens within this statement.
        auto* page = new QWidget;
        shell::provideLocalizedTexts(page, ::vexo::app::testing::testCatalogue());
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(24, 24, 24, 24);
        auto* card = new ProxyGroupsCard(rig.controller, page);
        card->setGroupOpen("PROXY", true);
        column->addWidget(card);
        // The stretch takes the spare height, so the card stays at the top at its natural size.
        column->addStretch(1);
        return page;
      },
      shell::themeGrabLooks());
  EXPECT_EQ(written.size(), 4);
}

}  // namespace
}  // namespace vexo::app::tunnels
