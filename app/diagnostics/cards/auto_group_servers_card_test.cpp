/*
 * Drives the members card through its public accessors and real button clicks, against real models
 * whose core answers are scripted by the test rig. Two plain tests check the delay and tap rules
 * as pure functions; the fixture then gives one automatic entry with members a and b to a page,
 * and makeCard waits until the remembered values have been loaded and shown. The models are
 * reached through a provider scope attached to the page, so a test that needs a model absent uses
 * its own widget with a smaller scope or none. Model changes reach the card through the event
 * loop, which is why checks on shown content after a click or tap go through runUntil.
 */
#include "app/diagnostics/cards/auto_group_servers_card.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/common/display_controls.hpp"
#include "app/diagnostics/cards/card_parts.hpp"
#include "app/diagnostics/cards/cards_test_support.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::diagnostics::cards {
namespace {

using namespace tunnels;
using namespace tunnels::auto_group_testing;
using cards_testing::provideEnglish;
namespace id = bridge::id;

// The row holds the bare name "a" while the running group reports "PROXY-a", so the live lookup
// has to bridge the two forms; test results are keyed by the bare name. The three sources carry
// different numbers, 40, 25 and 120, so the number shown tells which source won.
TEST(ServersCardDelay, PrefersTheLiveDelayWhenConnectedElseTheTestElseTheRememberedOne) {
  AutoMemberRow row;
  row.name = "a";
  row.pingMs = 120;
  const GroupDelays live = {{"PROXY-a", 40}};
  // The key for a is present but holds no value, and b has 40. This must count as no live delay
  // for a, and b's number must not be borrowed. The case using it also passes a test result of 25
  // and still expects 120, because test results are ignored while connected.
  const GroupDelays liveWithout = {{"PROXY-b", 40}, {"PROXY-a", std::nullopt}};
  const LatencyResults tested = {{"a", LatencyResult{25, std::nullopt, "a"}}};
  const LatencyResults failed = {{"a", LatencyResult{-1, std::string("timeout"), "a"}}};
  const LatencyResults other = {{"b", LatencyResult{25, std::nullopt, "b"}}};
  struct Case {
    const char* what;
    bool connected;
    const GroupDelays* live;
    const LatencyResults* results;
    std::optional<std::int64_t> shown;
  };
  const GroupDelays none;
  const Case cases[] = {
      {"connected: the running group's delay", true, &live, &tested, 40},
      {"connected without one: remembered", true, &liveWithout, &tested, 120},
      {"not connected: the test's result", false, &live, &tested, 25},
      {"a negative result counts as none", false, &none, &failed, 120},
      {"no result for the member", false, &none, &other, 120},
      {"no test at all", false, &none, nullptr, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serversCardDelay(row, c.connected, *c.live, c.results), c.shown);
  }
}

// The row is changed step by step, so each check builds on the state before it. The item key alone
// allows the tap, extra then takes that away, and the listed entry of its own gives it back
// although extra is still true. The last row has neither a key nor an entry.
TEST(ServersCardRows, OwnListedEntryOrAListedMemberWithAServerMayBeTapped) {
  AutoMemberRow row;
  row.itemKey = "item-a";
  EXPECT_TRUE(serversCardRowTappable(row, false));
  row.extra = true;  // the subscription no longer lists it
  EXPECT_FALSE(serversCardRowTappable(row, false));
  row.entryId = "a";
  EXPECT_TRUE(serversCardRowTappable(row, true));
  AutoMemberRow bare;
  EXPECT_FALSE(serversCardRowTappable(bare, false));
}

// Member order matters here: members are destroyed in reverse, so the page and the cards it owns
// go first, while the scope and the models they point to still exist. A model declared below the
// page would be gone before the cards were.
class AutoGroupServersCardTest : public ::testing::Test {
 protected:
  AutoGroupServersCardTest() {
    testing::ensureQtApp();
    entries = {automatic("auto-s1", {"a", "b"}), server("a", "Alpha"), server("b", "Beta")};
    // The group's own content names its members, and each member has content of its own, so the
    // tester can read something for both a and b.
    r.secrets->entries[zaviraContentKey("auto-s1")] = groupYaml("auto-s1", {"a", "b"});
    r.secrets->entries[zaviraContentKey("a")] = "text-a";
    r.secrets->entries[zaviraContentKey("b")] = "text-b";
    answerMemory(false, {});
    // The shared pointers get deleters that do nothing, because the models are members of the
    // fixture. An ordinary shared pointer would delete them a second time.
    scope.provide(std::shared_ptr<AutoGroupModel>(&groups, [](AutoGroupModel*) {}));
    scope.provide(std::shared_ptr<ActiveZaviraController>(&r.controller, [](ActiveZaviraController*) {}));
    scope.provide(std::shared_ptr<MemberDelayTester>(&tester, [](MemberDelayTester*) {}));
    scope.provide(std::shared_ptr<shell::AppearanceModel>(&appearance, [](shell::AppearanceModel*) {}));
    shell::attachScope(&page, &scope);
    provideEnglish(&page);
    new QVBoxLayout(&page);
    page.resize(480, 600);
  }

  // Sets what the core will answer when the group's memory is loaded, so a call only affects loads
  // made after it. The constructor uses it with all servers chosen and no marks; the missing last
  // good value is an empty optional, not an error.
  void answerMemory(bool onlyMarked, std::vector<std::string> marked) {
    // a: measured 120 ms and 9.94 Mbit/s; b: never measured.
    r.core.answer(id::auto_memory_load,
                  bridge::KeyMemory{onlyMarked, std::move(marked), {{"PROXY-a", 120u, 1000u, 9'940'000u, 1000u}}});
    r.core.answer(id::auto_last_good, std::optional<std::string>{});
  }

  // The page owns the returned card, so tests must not delete it. The checks are EXPECT and not
  // ASSERT because ASSERT returns without a value, which does not compile in a function that
  // returns a pointer.
  AutoGroupServersCard* makeCard() {
    auto* card = new AutoGroupServersCard("auto-s1", &page);
    page.layout()->addWidget(card);
    EXPECT_TRUE(testing::runUntil([&] { return groups.memory("auto-s1") != nullptr; }));
    // The model's notice of the loaded memory reaches the card a turn later.
    testing::runPending();
    EXPECT_EQ(card->shownRows().size(), 2u);
    return card;
  }

  QTemporaryDir dir;
  control_testing::ControllerRig r{dir.path().toStdString()};
  std::vector<ZaviraEntry> entries;
  AutoGroupModel groups{r.core.api(), r.store, [this] { return entries; }, r.clock};
  MemberDelayTester tester{MemberDelayTester::throwAwayEngine(r.core.api()), MemberDelayTester::storedContent(r.store)};
  shell::AppearanceModel appearance{
      [this] { return std::filesystem::path(dir.path().toStdString()) / "appearance.json"; }};
  shell::ProviderScope scope;
  QWidget page;
};

TEST_F(AutoGroupServersCardTest, ListsTheMembersWithTheirDelaysAndSpeeds) {
  AutoGroupServersCard* card = makeCard();
  EXPECT_EQ(card->titleText(), "Servers");
  EXPECT_EQ(card->detailsButton()->text(), "details");
  EXPECT_EQ(card->testButton()->text(), "test");
  EXPECT_EQ(card->allServersChoice()->text(), "All servers");
  EXPECT_EQ(card->onlyMarkedChoice()->text(), "Only marked");
  EXPECT_TRUE(card->allServersChoice()->isChecked());
  const auto rows = card->shownRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "Alpha");
  EXPECT_EQ(rows[0].delay, common::latencyText(120));
  // The remembered 9'940'000 bits per second is 9.94 Mbit/s, shown with one decimal as 9.9.
  EXPECT_EQ(rows[0].speed, "9.9 Mbps");
  EXPECT_EQ(rows[1].title, "Beta");
  EXPECT_EQ(rows[1].delay, "—");
  EXPECT_EQ(rows[1].speed, "—");
  // Marks are drawn only for the only-marked choice, and this entry starts with all servers
  // chosen.
  EXPECT_FALSE(rows[0].markShown);
  EXPECT_FALSE(card->hintShown());
  // The delay badge keeps the latency colours.
  QList<common::LatencyBadge*> badges;
  // The badge has no meta-object of its own: findChildren would give every label.
  for (auto* label : card->findChildren<QLabel*>())
    if (auto* b = dynamic_cast<common::LatencyBadge*>(label)) badges << b;
  ASSERT_EQ(badges.size(), 2);
  EXPECT_EQ(badges[0]->color(), common::latencyColor(120));
  // The chosen mode is drawn in the accent.
  EXPECT_TRUE(card->allServersChoice()->styleSheet().contains(
      cards_testing::colorsOf(card).accentPalette.accent.name(QColor::HexArgb)));

  // Collapsing takes effect within the call, so no wait is needed. The choice buttons go with the
  // body and their accessors return null, so a pointer taken before a toggle must not be used
  // after it.
  card->toggleExpanded();
  EXPECT_FALSE(card->expanded());
  EXPECT_TRUE(card->shownRows().empty());
  EXPECT_EQ(card->allServersChoice(), nullptr);
}

TEST_F(AutoGroupServersCardTest, OnlyMarkedWithoutMarksHintsAndATapMarksTheMember) {
  AutoGroupServersCard* card = makeCard();
  card->onlyMarkedChoice()->click();
  ASSERT_TRUE(testing::runUntil([&] { return card->hintShown(); }));
  EXPECT_TRUE(groups.onlyMarked("auto-s1"));
  EXPECT_EQ(card->hintText(), "Mark some servers. Until you do, Auto chooses from all of them.");
  // The rows are fetched again after each wait, since shownRows returns a copy that does not
  // follow later changes.
  ASSERT_TRUE(card->shownRows()[0].markShown);
  EXPECT_FALSE(card->shownRows()[0].marked);
  ASSERT_TRUE(card->shownRows()[0].tappable);

  card->tapRow(0);
  ASSERT_TRUE(testing::runUntil([&] { return !card->hintShown(); }));
  // The mark is kept under the member's item key, "item-a", not under its entry id "a".
  EXPECT_EQ(groups.markedKeys("auto-s1"), std::set<std::string>{"item-a"});
  EXPECT_TRUE(card->shownRows()[0].marked);
  card->tapRow(0);  // a second tap unmarks it
  ASSERT_TRUE(testing::runUntil([&] { return card->hintShown(); }));
  EXPECT_TRUE(groups.markedKeys("auto-s1").empty());
}

TEST_F(AutoGroupServersCardTest, DetailsSwitchesTheExplanationsAndNeedsTheAppearanceModel) {
  AutoGroupServersCard* card = makeCard();
  EXPECT_TRUE(card->detailsButton()->isEnabled());
  EXPECT_FALSE(appearance.autoExplained());
  card->detailsButton()->click();
  EXPECT_TRUE(appearance.autoExplained());
  // The setting changes within the click, but the button's selected look follows through the event
  // loop, so only the look is waited for.
  ASSERT_TRUE(testing::runUntil([&] { return static_cast<SmallCardButton*>(card->detailsButton())->selected(); }));
  card->detailsButton()->click();
  EXPECT_FALSE(appearance.autoExplained());

  QWidget bare;
  shell::ProviderScope only;
  only.provide(std::shared_ptr<AutoGroupModel>(&groups, [](AutoGroupModel*) {}));
  shell::attachScope(&bare, &only);
  provideEnglish(&bare);
  // Declared after its parent, so it is destroyed first and leaves the parent's child list. In the
  // opposite order the parent would delete an object that lives on the stack.
  AutoGroupServersCard without("auto-s1", &bare);
  EXPECT_FALSE(without.detailsButton()->isEnabled());
}

TEST_F(AutoGroupServersCardTest, TheTestRunsOnceAtATimeAndItsResultsReplaceTheRememberedDelays) {
  AutoGroupServersCard* card = makeCard();
  // The results are queued before the test starts: 25 ms for a, and for b an error without a
  // delay.
  r.core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"a", 25u, std::nullopt});
  r.core.streamItem(id::test_subscription_delays_stream,
                    bridge::SubscriptionDelay{"b", std::nullopt, std::string("timeout")});
  r.core.addStreamMessage(id::test_subscription_delays_stream, {2});
  // Holding the stream keeps the test unfinished, so the running state can be checked without
  // racing against its end.
  auto held = r.core.hold(id::test_subscription_delays_stream);
  card->testButton()->click();
  ASSERT_TRUE(testing::runUntil([&] { return held.waiting() == 1; }));
  EXPECT_TRUE(card->testRunning());
  EXPECT_FALSE(card->testButton()->isEnabled());
  // The accessor returns the base class, so this cast relies on the card really creating a
  // SmallCardButton; with another button class it would be undefined behaviour.
  EXPECT_TRUE(static_cast<SmallCardButton*>(card->testButton())->busy());
  card->startTest();  // a second start while one runs does nothing
  EXPECT_EQ(r.core.calls(id::test_subscription_delays_stream), 1);

  held.release();
  ASSERT_TRUE(testing::runUntil([&] { return !card->testRunning(); }));
  EXPECT_TRUE(card->testButton()->isEnabled());
  // The entry is not connected, so a's new 25 ms replaces the remembered 120. The failed b has
  // neither a result nor a remembered delay and keeps the dash.
  ASSERT_TRUE(testing::runUntil([&] { return card->shownRows()[0].delay == common::latencyText(25); }));
  EXPECT_EQ(card->shownRows()[1].delay, "—");
}

TEST_F(AutoGroupServersCardTest, ATestOfTheSubscriptionElsewhereDisablesTheButton) {
  AutoGroupServersCard* card = makeCard();
  r.core.addStreamMessage(id::test_subscription_delays_stream, {2});
  auto held = r.core.hold(id::test_subscription_delays_stream);
  // Runs the test straight through the shared tester, past the card. The button must follow the
  // tester's state for the subscription, while testRunning stays false because it covers only the
  // test this card started.
  auto elsewhere = tester.testMembers("s1", {"a"}, {}, {});
  ASSERT_TRUE(testing::runUntil([&] { return !card->testButton()->isEnabled(); }));
  EXPECT_FALSE(card->testRunning());
  held.release();
  ASSERT_TRUE(testing::runUntil([&] { return elsewhere.ready(); }));
  ASSERT_TRUE(testing::runUntil([&] { return card->testButton()->isEnabled(); }));
}

// No scope is attached to this widget, so the lookup finds no group model; the card must then
// exist quietly with a height hint of 0 and no rows.
TEST_F(AutoGroupServersCardTest, WithoutAGroupModelTheCardTakesNoSpace) {
  QWidget bare;
  provideEnglish(&bare);
  AutoGroupServersCard card("auto-s1", &bare);
  EXPECT_FALSE(card.hasModel());
  EXPECT_EQ(card.sizeHint().height(), 0);
  EXPECT_TRUE(card.shownRows().empty());
}

TEST_F(AutoGroupServersCardTest, ServersCardInBothLooks) {
  makeCard();  // loads the group once for the screenshots
  const QStringList files = cards_testing::grabCards(QStringLiteral("auto-group-servers-card"), [this](QWidget* root) {
    shell::attachScope(root, &scope);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(14, 14, 14, 14);
    // The card is built without a parent and joins the root only through addWidget, so the scope
    // has to be attached to an ancestor it gains after construction.
    column->addWidget(new AutoGroupServersCard("auto-s1"));
    column->addStretch(1);
  });
  ASSERT_EQ(files.size(), 4);
  for (const QString& f : files) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

}  // namespace
}  // namespace vexo::app::diagnostics::cards
