/*
 * Checks the wording, the choice of today's items and the widget behaviour of the events card
 * against day logs filled by hand. The free functions get fixed times built from local calendar
 * dates. The widget tests share a fixture whose clock is moved by hand, so animation and midnight
 * are reached by advancing it. A card finds its model and texts through its parent widgets, so a
 * test attaches both to the host before it builds a card there.
 */
#include "app/diagnostics/cards/auto_group_events_card.hpp"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/diagnostics/cards/cards_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"

namespace vexo::app::diagnostics::cards {
namespace {

using namespace tunnels;
using namespace tunnels::auto_group_testing;
using namespace std::chrono_literals;

// Goes through QDateTime in the machine's own zone, so QTime(12, 0) is local noon wherever the
// test runs. Items are sorted into days by the local calendar; fixed epoch numbers would fall on
// different days in different zones.
AutoTime localTime(QDate day, QTime time) {
  return AutoTime(std::chrono::milliseconds(QDateTime(day, time).toMSecsSinceEpoch()));
}

// Static, because callers get a reference that has to stay valid after the call.
const texts::AppLocalizations& english() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// `to` is used twice, so it is copied rather than moved: "Oslo" becomes the member name
// "PROXY-Oslo" and the title "Oslo". The expected sentences contain the title alone. An empty
// `from` stands for a switch with no server left behind.
MemberSwitchEvent switchOf(AutoTime at, std::optional<std::string> from, std::string to, AutoSwitchReason reason,
                           std::optional<AutoPauseCause> cause = std::nullopt) {
  return MemberSwitchEvent{at, std::move(from), "PROXY-" + to, to, reason, cause, "auto-s1"};
}

// The sentence of every kind of day-log item, by reason and cause.
TEST(AutoGroupEventSentences, EachItemReadsAsItsSentence) {
  const QDate day(2026, 3, 14);
  const AutoTime now = localTime(day, QTime(12, 0));
  const QLocale locale(QLocale::English);
  struct Case {
    AutoGroupDayEvent item;
    QString sentence;
  };
  // For the reason `paused` the cause picks the wording: handshake, freeze and no cause give three
  // different sentences. The other reasons are given without a cause.
  const Case cases[] = {
      {SubscriptionRefreshEvent{now, true}, "The operator updated Auto's servers"},
      {SubscriptionRefreshEvent{now, false}, "Subscription updated"},
      {NoLiveMemberEvent{now}, "No live servers left"},
      {MemberResumeEvent{now, "Oslo"}, "Oslo is back after a check"},
      {MemberPauseEvent{now, "Oslo", localTime(day, QTime(12, 30)), AutoPauseCause::freeze},
       "Oslo: paused until 12:30, connections stall after the handshake"},
      {MemberPauseEvent{now, "Oslo", localTime(day, QTime(12, 30)), AutoPauseCause::handshake},
       "Oslo: paused until 12:30, the handshake fails"},
      // A pause that ends on another day carries its date.
      {MemberPauseEvent{now, "Oslo", localTime(day.addDays(1), QTime(0, 15)), AutoPauseCause::handshake},
       "Oslo: paused until " + timeRangeText(localTime(day.addDays(1), QTime(0, 15)), now, locale) +
           ", the handshake fails"},
      {switchOf(now, std::nullopt, "Oslo", AutoSwitchReason::connect), "Connected · chose Oslo"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::connect), "Connected · chose Oslo"},
      // A switch without a server left reads as the first choice.
      {switchOf(now, std::nullopt, "Oslo", AutoSwitchReason::slow), "Connected · chose Oslo"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::paused, AutoPauseCause::handshake),
       "Riga → Oslo: the handshake failed twice in a row"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::paused, AutoPauseCause::freeze),
       "Riga → Oslo: connections stall after the handshake"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::paused), "Riga → Oslo: the server stopped answering"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::slow), "Riga → Oslo: the server turned slow"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::suspect), "Riga → Oslo: the server has not proved it works"},
      {switchOf(now, "Riga", "Oslo", AutoSwitchReason::marked), "Riga → Oslo: you changed the marks"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected sentence, since all rows share one EXPECT line.
    SCOPED_TRACE(c.sentence.toStdString());
    EXPECT_EQ(groupEventSentence(english(), c.item, now, locale), c.sentence);
  }
  // The next-day pause above builds its expected text with timeRangeText itself, so it would pass
  // even if the date were missing on both sides. This line checks separately that the date is
  // there.
  EXPECT_TRUE(timeRangeText(localTime(day.addDays(1), QTime(0, 15)), now, locale).contains("Mar"));
  EXPECT_EQ(groupEventTime(NoLiveMemberEvent{localTime(day, QTime(9, 5))}, now, locale), "09:05");
  // Rows built past midnight write the item's day in front.
  EXPECT_EQ(groupEventTime(NoLiveMemberEvent{localTime(day, QTime(9, 5))}, now + std::chrono::hours(24), locale),
            "Mar 14 09:05");
}

TEST(AutoGroupEventSentences, TodayIsNewestFirstAndTiesKeepTheLaterRecordedFirst) {
  const QDate day(2026, 3, 14);
  const AutoTime nine = localTime(day, QTime(9, 0));
  const AutoTime ten = localTime(day, QTime(10, 0));
  // Deliberately out of time order: simply reversing the log would put "second at nine" before
  // "ten". Yesterday's item lies one second before midnight and must drop out. Of the two items at
  // nine, position 3 goes before position 1.
  const std::vector<AutoGroupDayEvent> log = {
      MemberResumeEvent{localTime(day.addDays(-1), QTime(23, 59, 59)), "yesterday"},
      MemberResumeEvent{nine, "first at nine"},
      MemberResumeEvent{ten, "ten"},
      MemberResumeEvent{nine, "second at nine"},
  };
  const auto today = todaysGroupEvents(log, localTime(day, QTime(12, 0)));
  std::vector<std::string> titles;
  for (const auto& e : today) titles.push_back(std::get<MemberResumeEvent>(e).title);
  EXPECT_EQ(titles, (std::vector<std::string>{"ten", "second at nine", "first at nine"}));
  EXPECT_TRUE(todaysGroupEvents({}, nine).empty());

  // The comparison itself: the later time first, then the higher position.
  const std::pair<std::size_t, AutoGroupDayEvent> early{5, MemberResumeEvent{nine, "a"}};
  // Position 1 against 5: the later time wins although the position is lower.
  const std::pair<std::size_t, AutoGroupDayEvent> late{1, MemberResumeEvent{ten, "b"}};
  const std::pair<std::size_t, AutoGroupDayEvent> sameTimeLater{7, MemberResumeEvent{nine, "c"}};
  EXPECT_TRUE(compareGroupEvents(late, early));
  EXPECT_FALSE(compareGroupEvents(early, late));
  EXPECT_TRUE(compareGroupEvents(sameTimeLater, early));
  EXPECT_FALSE(compareGroupEvents(early, sameTimeLater));
  // An item never goes before itself; std::sort needs such a strict order.
  EXPECT_FALSE(compareGroupEvents(early, early));
}

// Hosts cards on a page that carries the model's scope and the English texts. `page` is declared
// after `scope`, so it is destroyed first and takes its cards with it while the scope still
// exists.
class AutoGroupEventsCardTest : public AutoGroupFixture {
 protected:
  AutoGroupEventsCardTest() {
    testing::ensureQtApp();
    // Noon of the next local day, whatever the machine's zone.
    const QDate start =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count())
            .date();
    // Noon of the next day lies ahead of any starting hour, so the clock only has to move forward.
    // It also leaves the whole morning for items of the same day and twelve hours until midnight.
    day = start.addDays(1);
    clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(localTime(day, QTime(12, 0)) - clock->now()));
    // The fixture owns the model, so the shared pointer gets a deleter that does nothing.
    scope.provide(std::shared_ptr<AutoGroupModel>(&model, [](AutoGroupModel*) {}));
    shell::attachScope(&page, &scope);
    shell::provideLocalizedTexts(&page, ::vexo::app::testing::testCatalogue());
    // makePanel() adds its cards to this layout and would have none to use without it.
    new QVBoxLayout(&page);
    page.resize(480, 600);
  }

  // The page is the parent and deletes the panel, so tests keep a plain pointer and never delete
  // it.
  AutoGroupEventsCard* makePanel(bool reducedMotion = false) {
    auto* panel = new AutoGroupEventsCard("auto-s1", clock, reducedMotion, &page);
    page.layout()->addWidget(panel);
    return panel;
  }

  // `count` items, one a minute from 11:00.
  void recordResumes(int count) {
    // The index is the minute: S0 is at 11:00 and S2 at 11:02. `count` must stay at or below 60,
    // since QTime(11, 60) is not a valid time.
    for (int i = 0; i < count; ++i)
      model.recordDayEvent("auto-s1", MemberResumeEvent{localTime(day, QTime(11, i)), "S" + std::to_string(i)});
  }

  QDate day;
  shell::ProviderScope scope;
  QWidget page;
};

TEST_F(AutoGroupEventsCardTest, SixEventsAreAllListedSevenShowSixAndOneMore) {
  struct Case {
    int events;
    int rows;
    QString button;
  };
  // Six rows are the limit of the collapsed list. Seven items leave 7 - 6 = 1 for the button and
  // nine leave 3, while exactly six need no button.
  const Case cases[] = {{0, 0, ""}, {6, 6, ""}, {7, 6, "1 more today"}, {9, 6, "3 more today"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    QWidget host;
    shell::ProviderScope local;
    local.provide(std::shared_ptr<AutoGroupModel>(&model, [](AutoGroupModel*) {}));
    shell::attachScope(&host, &local);
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    // One model serves all cases, so each case logs under its own key and does not see the items
    // of the one before.
    std::string key = std::string("auto-n").append(std::to_string(c.events));
    for (int i = 0; i < c.events; ++i)
      model.recordDayEvent(key,
                           MemberResumeEvent{localTime(day, QTime(11, i)), std::string("S").append(std::to_string(i))});
    // Built on the stack after its host, so it is destroyed first and leaves the host before the
    // host deletes its children.
    AutoGroupEventsCard panel(key, clock, false, &host);
    EXPECT_EQ(panel.rowSentences().size(), c.rows);
    EXPECT_EQ(panel.moreButtonText(), c.button);
    EXPECT_EQ(panel.emptyNoteShown(), c.events == 0);
    if (c.events > 0) {
      // Newest first.
      EXPECT_EQ(panel.rowSentences().front(), QString("S%1 is back after a check").arg(c.events - 1));
      // The newest item has the index events - 1, so with 7 items the first row reads 11:06. The
      // minute is padded to two digits.
      EXPECT_EQ(panel.rowTimes().front(), QString("11:%1").arg(c.events - 1, 2, 10, QChar('0')));
    }
    if (c.events > 6) {
      panel.toggleListExpanded();
      EXPECT_EQ(panel.rowSentences().size(), c.events);
      EXPECT_EQ(panel.moreButtonText(), "show fewer");
      panel.toggleListExpanded();
      EXPECT_EQ(panel.rowSentences().size(), 6);
    }
  }
}

TEST_F(AutoGroupEventsCardTest, TheModelsNewItemsShowAndAnItemOfYesterdayEveningGoesAtMidnight) {
  AutoGroupEventsCard* panel = makePanel();
  EXPECT_TRUE(panel->emptyNoteShown());
  clock->advance(
      std::chrono::duration_cast<std::chrono::milliseconds>(localTime(day, QTime(23, 59, 30)) - clock->now()));
  model.recordDayEvent("auto-s1", switchOf(clock->now(), std::nullopt, "Oslo", AutoSwitchReason::connect));
  // The panel was built while the log was empty, so it has to be told to read again.
  model.notify();
  EXPECT_EQ(panel->rowSentences(), QStringList{"Connected · chose Oslo"});
  EXPECT_EQ(panel->rowTimes(), QStringList{"23:59"});
  // From 23:59:30 this lands at 00:00:30. No notify() follows, so only the card's own midnight
  // timer can clear the row.
  clock->advance(60s);  // past midnight: the panel reads its day again by itself
  EXPECT_TRUE(panel->rowSentences().isEmpty());
  EXPECT_TRUE(panel->emptyNoteShown());
}

TEST_F(AutoGroupEventsCardTest, WithoutAModelThePanelTakesNoSpace) {
  QWidget bare;
  // `bare` gets texts but no scope. The fixture's model exists, yet it cannot be reached through
  // this widget's parents.
  shell::provideLocalizedTexts(&bare, ::vexo::app::testing::testCatalogue());
  AutoGroupEventsCard panel("auto-s1", clock, false, &bare);
  EXPECT_FALSE(panel.hasModel());
  EXPECT_EQ(panel.sizeHint().height(), 0);
  EXPECT_TRUE(panel.rowSentences().isEmpty());
}

TEST_F(AutoGroupEventsCardTest, AllOpensTheLogs) {
  shell::RouterConfig config;
  for (const char* path : {"/", "/logs"})
    config.routes.push_back(shell::RouteDef{path, {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  shell::Router router(std::move(config));
  router.go("/");
  // Set on the page, where the panel's click looks for the router through its parents.
  shell::setPageRouter(&page, &router);
  AutoGroupEventsCard* panel = makePanel();
  panel->allButton()->click();
  EXPECT_EQ(router.currentLocation(), "/logs");
  EXPECT_EQ(panel->allButton()->text(), "all");
}

TEST_F(AutoGroupEventsCardTest, TheBodyClosesAndOpensOver200msEasedOrAtOnceWithReducedMotion) {
  recordResumes(3);
  AutoGroupEventsCard* panel = makePanel();
  // The body's height comes from the layout, so the page is shown and pending events are run
  // before it is measured.
  page.show();
  testing::runPending();
  const int full = panel->bodyFullHeight();
  ASSERT_GT(full, 0);
  EXPECT_EQ(panel->bodyHeight(), full);
  panel->togglePanel();
  EXPECT_FALSE(panel->panelOpen());
  clock->advance(96ms);
  // t is 0.48, eased to 1 - 0.52^3 = 0.859, so about 14 % of the height is left while closing. The
  // tolerance of one pixel allows for rounding to whole pixels.
  const double t = 96.0 / 200.0;
  EXPECT_NEAR(panel->bodyHeight(), (1.0 - easeOutCubic(t)) * full, 1.0);
  // 96 + 150 = 246 ms is past the 200 ms, so the body must be fully closed and not merely close to
  // it.
  clock->advance(150ms);
  EXPECT_EQ(panel->bodyHeight(), 0);
  panel->togglePanel();
  clock->advance(48ms);
  // Opening uses the eased value directly: at 0.24 it is 1 - 0.76^3 = 0.561, a little over half
  // the height.
  EXPECT_NEAR(panel->bodyHeight(), easeOutCubic(48.0 / 200.0) * full, 1.0);
  clock->advance(200ms);
  EXPECT_EQ(panel->bodyHeight(), full);

  // With reduced motion the clock is not advanced at all, so the final height has to be there when
  // togglePanel() returns.
  AutoGroupEventsCard* still = makePanel(/*reducedMotion=*/true);
  still->togglePanel();
  EXPECT_EQ(still->bodyHeight(), 0);
  still->togglePanel();
  EXPECT_EQ(still->bodyHeight(), still->bodyFullHeight());
  EXPECT_NEAR(easeOutCubic(0.5), 0.875, 1e-9);
}

TEST_F(AutoGroupEventsCardTest, EventsCardInBothLooks) {
  const AutoTime noon = localTime(day, QTime(12, 0));
  model.recordDayEvent("auto-s1", switchOf(noon - 3h, std::nullopt, "Oslo", AutoSwitchReason::connect));
  model.recordDayEvent("auto-s1", MemberPauseEvent{noon - 2h, "Oslo", noon - 1h, AutoPauseCause::handshake});
  // Same time as the pause above but recorded after it, so this row stands above the pause.
  model.recordDayEvent("auto-s1",
                       switchOf(noon - 2h, "Oslo", "Riga", AutoSwitchReason::paused, AutoPauseCause::handshake));
  model.recordDayEvent("auto-s1", MemberResumeEvent{noon - 1h, "Oslo"});
  model.recordDayEvent("auto-s1", SubscriptionRefreshEvent{noon - 40min, true});
  model.recordDayEvent("auto-s1", switchOf(noon - 30min, "Riga", "Oslo", AutoSwitchReason::slow));
  model.recordDayEvent("auto-s1", NoLiveMemberEvent{noon - 10min});
  // The log holds seven items, one more than the collapsed list shows. The first card therefore
  // has its "more" button, the second lists everything, and the third has a key without items and
  // shows the empty note.
  const QStringList files = cards_testing::grabCards(QStringLiteral("auto-group-events-card"), [this](QWidget* root) {
    shell::attachScope(root, &scope);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(14, 14, 14, 14);
    // Built without a parent; adding it to the layout places it under `root`, where the scope is
    // found.
    column->addWidget(new AutoGroupEventsCard("auto-s1", clock, true));
    auto* expanded = new AutoGroupEventsCard("auto-s1", clock, true);
    column->addWidget(expanded);
    expanded->toggleListExpanded();
    column->addWidget(new AutoGroupEventsCard("auto-none", clock, true));
    column->addStretch(1);
  });
  ASSERT_EQ(files.size(), 4);
  for (const QString& f : files) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

}  // namespace
}  // namespace vexo::app::diagnostics::cards
