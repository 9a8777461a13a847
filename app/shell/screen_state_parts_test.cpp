// The state behaviour of the small views the screens place: the connection
// switch's busy hold, the corporate live traffic card, the following text
// fields, the highlighted rule row, the tunnel list's scroll search, the
// rule list scroller and the screen loads.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ui_log_test_support.hpp"
#include "app/bridge/core_api.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/connection_switch.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/rule_fields.hpp"
#include "app/shell/rule_highlight.hpp"
#include "app/shell/rule_list_scroller.hpp"
#include "app/shell/screen_loads.hpp"
#include "app/shell/ui_log.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace screen_state_parts_test {

using namespace std::chrono_literals;
using testing::ManualClock;
using State = ConnectionSwitchState;

// Frames a test runs one at a time.
struct ManualFrames {
  std::deque<std::function<void()>> queued;
  FrameScheduler scheduler() {
    // The scheduler captures this object, so the frames must stay in place and outlive whatever
    // holds the scheduler.
    return [this](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  }
  // Runs one frame's batch (what it queues waits for the next).
  bool frame() {
    if (queued.empty()) return false;
    // The batch is taken out first because its calls may push into `queued`; looping over the
    // deque itself would run next-frame work in this frame and break the iteration.
    auto batch = std::move(queued);
    queued.clear();
    for (auto& fn : batch) fn();
    return true;
  }
  // Returns how many frames ran. The limit ends the loop when a call keeps queuing itself.
  int runAll(int limit = 200) {
    int n = 0;
    while (n < limit && frame()) ++n;
    return n;
  }
};

// The clock advances first, then the state is set if there is one, then the shown state is
// compared. Times count from the previous step.
struct SwitchStep {
  std::chrono::milliseconds advance;
  std::optional<State> set;
  State shown;
};

TEST(ConnectionSwitch, BusyStaysVisibleForOneSecondUnlessItEndsInAnError) {
  testing::ensureQtApp();
  struct Case {
    const char* what;
    State start;
    std::vector<SwitchStep> steps;
  };
  // The advances add up to the one-second hold. In the first case 200 + 799 = 999 ms still shows
  // busy and 1 ms more shows on. In the last, the second busy comes at 500 ms but does not restart
  // the hold, so on appears at 400 + 100 + 100 + 400 = 1000 ms.
  const Case cases[] = {
      {"busy and back to on within 200 ms still shows busy for one second",
       State::on,
       {{0ms, State::busy, State::busy},
        {200ms, State::on, State::busy},
        {799ms, {}, State::busy},
        {1ms, {}, State::on}}},
      {"busy then error shows the error at once",
       State::idle,
       {{0ms, State::busy, State::busy}, {150ms, State::error, State::error}, {2s, {}, State::error}}},
      {"a switch created busy holds busy too",
       State::busy,
       {{300ms, State::idle, State::busy}, {700ms, {}, State::idle}}},
      {"a busy phase longer than the hold ends at once",
       State::idle,
       {{0ms, State::busy, State::busy}, {1200ms, State::on, State::on}}},
      {"busy again while held keeps the first timer",
       State::idle,
       {{0ms, State::busy, State::busy},
        {400ms, State::on, State::busy},
        {100ms, State::busy, State::busy},
        {100ms, State::on, State::busy},
        {400ms, {}, State::on}}},
  };
  for (const Case& c : cases) {
    // A new clock and switch per case, so no timer is carried into the next one.
    auto clock = std::make_shared<ManualClock>();
    ConnectionSwitch sw(c.start, clock);
    int index = 0;
    for (const SwitchStep& step : c.steps) {
      clock->advance(step.advance);
      if (step.set) sw.setState(*step.set);
      EXPECT_EQ(sw.shown(), step.shown) << c.what << ", step " << index;
      ++index;
    }
  }
}

TEST(ConnectionSwitch, GoneWhileHeldLeavesNoLiveTimer) {
  testing::ensureQtApp();
  auto clock = std::make_shared<ManualClock>();
  {
    ConnectionSwitch sw(State::busy, clock);
    sw.setState(State::on);
    // The switch was created busy, so its hold is running and the change to on waits behind this
    // one timer.
    EXPECT_EQ(clock->pendingCount(), 1u);
  }
  // Destroying the switch has to take its timer off the clock, not just make the callback
  // harmless.
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(2s);  // nothing runs on the dead switch
}

TEST(FollowingTextField, TakesTheParentsTextByItsPlacesRule) {
  testing::ensureQtApp();
  struct Case {
    const char* what;
    FollowMode mode;
    QString start;
    QString parent;
    QString expected;
    int cursor;  // -1: not checked
  };
  // The routing cases expect the cursor behind the last character: 5 for "b.org", and 7 for "
  // a.com " because its two spaces are part of the text.
  const Case cases[] = {
      {"routing: a new text puts the cursor at its end", FollowMode::routingRule, "a.com", "b.org", "b.org", 5},
      {"routing: surrounding spaces count", FollowMode::routingRule, "a.com", " a.com ", " a.com ", 7},
      {"logs: only surrounding spaces differ, the field stays", FollowMode::logsFilter, "error", "  error ", "error",
       -1},
      {"logs: another text replaces it", FollowMode::logsFilter, "error", "warn", "warn", -1},
      {"kill switch: exact comparison", FollowMode::killSwitch, "10.0.0.1", "10.0.0.1 ", "10.0.0.1 ", -1},
  };
  for (const Case& c : cases) {
    FollowingTextField field(c.start, c.mode);
    // Starts away from the end, so that an expected position of 5 or 7 proves that the cursor
    // moved.
    field.setCursorPosition(1);
    field.follow(c.parent);
    EXPECT_EQ(field.text(), c.expected) << c.what;
    if (c.cursor >= 0) {
      EXPECT_EQ(field.cursorPosition(), c.cursor) << c.what;
    }
  }
  FollowingTextField same("keep", FollowMode::logsFilter);
  same.setCursorPosition(2);
  // Trimmed, " keep" equals the field's text, so neither the text nor the cursor may change.
  same.follow(" keep");
  EXPECT_EQ(same.cursorPosition(), 2);  // unchanged: no reset
}

TEST(RuleInlineEditor, StartingToEditTakesTheRulesTextAndTheFocusAfterTheFrame) {
  testing::ensureQtApp();
  ManualFrames frames;
  QWidget host;
  auto* editor = new RuleInlineEditor("old", frames.scheduler(), &host);
  host.show();
  // A widget has the focus only while its window is the active one, so the hasFocus check below
  // depends on this.
  QApplication::setActiveWindow(&host);
  editor->requestFocusLater();
  // Text left in the field from before must give way to the rule's text when editing starts.
  editor->setText("typed but not saved");
  editor->setEditing(true, "DOMAIN-SUFFIX,example.com");
  EXPECT_EQ(editor->text(), "DOMAIN-SUFFIX,example.com");
  // Starting to edit uses up the earlier request; the focus now waits in the one queued frame
  // call.
  EXPECT_FALSE(editor->pendingFocus());
  EXPECT_EQ(frames.queued.size(), 1u);
  frames.frame();
  EXPECT_TRUE(editor->hasFocus());
  // Still editing: a rebuild changes nothing.
  editor->setText("edited");
  editor->setEditing(true, "DOMAIN-SUFFIX,example.com");
  EXPECT_EQ(editor->text(), "edited");
  EXPECT_TRUE(frames.queued.empty());
  // A view gone before its frame takes no focus and does not crash.
  editor->setEditing(false, {});
  editor->setEditing(true, "x");
  // The call queued for the frame outlives the field and has to notice that it is gone.
  delete editor;
  frames.frame();
}

// A column of rows inside a scroll area, the rule list's stand-in.
struct RuleColumn {
  QScrollArea area;
  // Created without a parent; setWidget below hands it to the scroll area, which then owns it.
  QWidget* content = new QWidget;
  std::vector<QWidget*> rows;
  explicit RuleColumn(int count, int rowHeight = 40) {
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (int i = 0; i < count; ++i) {
      auto* row = new QWidget(content);
      // With fixed heights and no margins or spacing, row i begins at exactly i * rowHeight, which
      // the expected offsets in the tests rely on.
      row->setFixedHeight(rowHeight);
      col->addWidget(row);
      rows.push_back(row);
    }
    area.setFrameShape(QFrame::NoFrame);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.resize(300, 400);
    area.show();
    // Lets the layout settle, so that row positions and the scroll range are final before a test
    // reads them. A hundred 40 px rows make 4000 px and, in a 400 px viewport, a range of 0 to
    // 3600.
    testing::runPending();
  }
};

TEST(HighlightedRuleRow, ScrollsIntoViewCentredAndLosesTheHighlightAfterFourSeconds) {
  testing::ensureQtApp();
  auto clock = std::make_shared<ManualClock>();
  ManualFrames frames;
  RuleHighlight list(clock);
  RuleColumn column(100);
  // The row is a child of the column's row 60, so its position maps to 2400 in the content.
  // Reduced motion makes the scroll a single jump, which one frame completes.
  auto* row = new HighlightedRuleRow(
      list, "rule-60", {.afterFrame = frames.scheduler(), .motion = {.reducedMotion = true}}, column.rows[60]);
  row->setGeometry(0, 0, 300, 40);
  row->show();
  // The row lies at 2400..2440; centred in 400 px is 2400 - 180.
  EXPECT_EQ(scrollOffsetFor(column.area, *column.rows[60], 0.5), 2220);
  // The row does not listen to the list; it learns of the highlight only through the rebuild that
  // follows.
  list.highlight("rule-60");
  row->rebuild("rule-60", true);
  frames.frame();
  EXPECT_EQ(column.area.verticalScrollBar()->value(), 2220);
  // The clearing time starts when the row is shown in the frame, not when highlight() is called.
  EXPECT_TRUE(list.clearingTimerRunning());
  // Rebuilt still highlighted for the same item: no second scroll.
  column.area.verticalScrollBar()->setValue(0);
  row->rebuild("rule-60", true);
  EXPECT_TRUE(frames.queued.empty());
  // The last millisecond before the 4000 ms limit must still show the highlight, and the next one
  // must end it.
  clock->advance(3999ms);
  EXPECT_EQ(list.highlighted(), QString("rule-60"));
  clock->advance(1ms);
  EXPECT_FALSE(list.highlighted());
  EXPECT_FALSE(list.clearingTimerRunning());
}

TEST(HighlightedRuleRow, TheScrollEasesOutOverThreeHundredMillisecondsOnTheClock) {
  testing::ensureQtApp();
  auto clock = std::make_shared<ManualClock>();
  RuleColumn column(100);
  QScrollBar* bar = column.area.verticalScrollBar();
  // Row 30 begins at 30 * 40 = 1200, and alignment 0 puts it at the top of the viewport, so the
  // bar travels from 0 to 1200.
  scrollIntoView(column.area, *column.rows[30], 0.0, {.clock = clock});
  EXPECT_EQ(bar->value(), 0);  // the first step is at the start
  clock->advance(150ms);
  // Ease-out: past the linear midpoint halfway through.
  EXPECT_GT(bar->value(), 600);
  EXPECT_LT(bar->value(), 1200);
  clock->advance(160ms);  // the step at or after 300 ms lands on the target
  // Steps come 16 ms apart, and the nineteenth is due at 304 ms; advancing to 310 ms in all covers
  // it.
  EXPECT_EQ(bar->value(), 1200);
  // The step that reaches the target schedules no further one.
  EXPECT_EQ(clock->pendingCount(), 0u);
  // A newer scroll takes over from a running one.
  scrollIntoView(column.area, *column.rows[0], 0.0, {.clock = clock});
  // Raises the bar's generation, so the step still queued for row 0 returns without pulling the
  // bar back towards 0.
  scrollIntoView(column.area, *column.rows[60], 0.0, {.clock = clock});
  clock->advance(1s);
  EXPECT_EQ(bar->value(), 2400);
}

TEST(HighlightedRuleRow, ScrollOffsetsClampToTheScrollRange) {
  testing::ensureQtApp();
  RuleColumn column(100);
  struct Case {
    int row;
    double alignment;
    int offset;
  };
  const int max = column.area.verticalScrollBar()->maximum();
  // Row 0 centred would need 0 - 180 and clamps to 0; row 99 would need 3960 - 180 = 3780 and
  // clamps to the maximum of 3600. Row 30 at the bottom edge is 1200 - 360 = 840.
  for (const Case& c : {Case{0, 0.5, 0}, Case{99, 0.5, max}, Case{30, 0.0, 1200}, Case{30, 1.0, 840}}) {
    EXPECT_EQ(scrollOffsetFor(column.area, *column.rows[static_cast<std::size_t>(c.row)], c.alignment), c.offset)
        << c.row << " at " << c.alignment;
  }
}

std::vector<std::string> tunnelIds(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(std::string("t").append(std::to_string(i)));
  return ids;
}

TEST(ZaviraListPane, ScrollToATunnelSearchesByViewportJumps) {
  testing::ensureQtApp();
  struct Case {
    const char* what;
    int tunnels;
    std::optional<std::string> target;
    bool found;
    int jumps;
  };
  // 40 px rows, a 400 px viewport: rows within one viewport around it are
  // built, so one jump moves the built window by 10 rows.
  const Case cases[] = {
      {"a built row is scrolled to at once", 200, "t5", true, 0},
      {"a row far down is reached by jumps", 200, "t150", true, 13},
      {"a row beyond 50 jumps is given up on", 2000, "t1500", false, 50},
      {"an unknown id stops at the end of the list", 100, "nope", false, 9},
      {"a list that cannot scroll stops at once", 5, "nope", false, 0},
  };
  // Jumps are 400 px. Row t150 begins at 6000, which the built window touches once 13 jumps have
  // brought the offset to 5200. A hundred rows make 4000 px, so the range ends at 3600 after nine
  // jumps. Fifty jumps cover 20000 px, far short of t1500 at 60000.
  for (const Case& c : cases) {
    ManualFrames frames;
    ZaviraListPane pane({.rowHeight = 40, .afterFrame = frames.scheduler(), .motion = {.reducedMotion = true}});
    pane.resize(300, 400);
    pane.show();
    testing::runPending();
    pane.setTunnels(tunnelIds(c.tunnels));
    pane.setTarget(c.target);
    // Checked before a frame has run: the target counts as revealed as soon as it is set, even an
    // id the list does not hold.
    EXPECT_EQ(pane.revealedIds().count(*c.target), 1u) << c.what;
    // The 200-frame limit leaves ample space for 50 jumps, so a search that did not stop would
    // show up in searching() below.
    frames.runAll();
    EXPECT_FALSE(pane.searching()) << c.what;
    EXPECT_EQ(pane.found(), c.found) << c.what;
    EXPECT_EQ(pane.jumps(), c.jumps) << c.what;
    if (c.found) {
      QWidget* row = pane.builtRow(*c.target);
      ASSERT_NE(row, nullptr) << c.what;
      // Subtracting the scroll value turns the content position into a viewport position; the
      // whole row has to lie inside, not just its top.
      const int top = row->mapTo(pane.widget(), QPoint(0, 0)).y() - pane.verticalScrollBar()->value();
      EXPECT_GE(top, 0) << c.what;
      EXPECT_LE(top + row->height(), pane.viewport()->height()) << c.what;
    }
  }
}

TEST(ZaviraListPane, AMeasuredItemTakesItsWidgetsHeightAndFollowsIt) {
  testing::ensureQtApp();
  // "card" is measured: a label that grows by a line when told to.
  QPointer<QLabel> card;
  ZaviraListPane pane({.rowHeight = 40,
                       .measured = [](const std::string& id) { return id == "card"; },
                       .buildRow = [&](const std::string& id, QWidget* parent) -> QWidget* {
                         if (id != "card") return new QWidget(parent);
                         auto* holder = new QWidget(parent);
                         // The label sits in a layout, so that a change of its height reaches the
                         // holder, whose height the pane measures.
                         auto* column = new QVBoxLayout(holder);
                         column->setContentsMargins(0, 0, 0, 0);
                         card = new QLabel(QStringLiteral("one"), holder);
                         card->setFixedHeight(130);
                         column->addWidget(card);
                         return holder;
                       }});
  pane.resize(300, 400);
  pane.show();
  pane.setTunnels({"t0", "card", "t2"});
  EXPECT_EQ(pane.itemHeight("card"), 130);
  // One plain row of 40 and the card's 130 put the next row at 170.
  EXPECT_EQ(pane.builtRow("t2")->y(), 170);  // the row after it moved down
  ASSERT_NE(card, nullptr);
  card->setFixedHeight(250);  // it unfolds
  // The new height travels through posted layout events, so they have to run before the pane is
  // asked.
  testing::runPending();
  EXPECT_EQ(pane.itemHeight("card"), 250);
  EXPECT_EQ(pane.builtRow("card")->height(), 250);
  // The unfolded card pushes the row down to 40 + 250 = 290.
  EXPECT_EQ(pane.builtRow("t2")->y(), 290);
}

TEST(PlaceLog, AVisibleControlsPlaceIsLoggedOnceUntilItMoves) {
  testing::ensureQtApp();
  UiTestLogSwitch testLog(true);
  QStringList lines;
  const int sink = addUiLogSink([&](const QString& line) { lines << line; });
  QWidget window;
  window.resize(300, 200);
  auto* button = new QWidget(&window);
  button->setGeometry(10, 20, 40, 30);
  auto* hidden = new QWidget(&window);
  hidden->hide();
  auto* places = new PlaceLog(QStringLiteral("card"), &window);
  places->add(QStringLiteral("test Home"), button);
  places->add(QStringLiteral("hidden"), hidden);
  window.show();
  testing::runPending();
  // The place is the control's middle, rounded down: pixels 10 to 49 give 29 and pixels 20 to 49
  // give 34. The hidden control adds no line.
  EXPECT_EQ(lines, QStringList{QStringLiteral("card: test Home at 29,34")});
  places->schedule();
  testing::runPending();
  EXPECT_EQ(lines.size(), 1);  // the same place is no news
  // The move is noticed without another call to schedule().
  button->move(110, 20);
  testing::runPending();
  EXPECT_EQ(lines.last(), QStringLiteral("card: test Home at 129,34"));
  // Clearing also forgets the places already logged, so the button gives a third line although it
  // has not moved since the second.
  places->clear();
  places->add(QStringLiteral("test Home"), button);
  testing::runPending();
  EXPECT_EQ(lines.size(), 3);  // a new control's place is news again
  // A control still moving (layouts settle over a few turns) is logged
  // where it comes to rest, not on its way.
  auto* moving = new QWidget(&window);
  moving->setGeometry(10, 100, 80, 20);
  moving->show();
  places->add(QStringLiteral("member"), moving);
  // The move is queued, so it happens inside runPending, after the control was added at its first
  // place.
  QMetaObject::invokeMethod(
      moving, [moving] { moving->move(10, 140); }, Qt::QueuedConnection);
  testing::runPending();
  EXPECT_EQ(lines.size(), 4);
  // Pixels 140 to 159 give 149. A line written on the way would have said 109, and the count above
  // would be higher.
  EXPECT_EQ(lines.last(), QStringLiteral("card: member at 49,149"));
  // Without the test log nothing is said (the keys name what screens show).
  overrideUiTestLog(false);
  // The button really moves here, so the unchanged line count shows that the switch alone silences
  // the log.
  button->move(200, 20);
  testing::runPending();
  EXPECT_EQ(lines.size(), 4);
  // The sink writes into the local `lines`, so it must be removed before the test returns.
  removeUiLogSink(sink);
}

TEST(ZaviraListPane, TheSameTargetAgainStartsNoSearchAndAPaneGoneEndsIt) {
  testing::ensureQtApp();
  ManualFrames frames;
  // Held by pointer so that the pane can be destroyed in the middle of a search.
  auto pane = std::make_unique<ZaviraListPane>(
      ZaviraListPane::Options{.rowHeight = 40, .afterFrame = frames.scheduler(), .motion = {.reducedMotion = true}});
  pane->resize(300, 400);
  pane->show();
  testing::runPending();
  pane->setTunnels(tunnelIds(500));
  pane->setTarget("t400");
  pane->setTarget("t400");
  // Two equal targets leave one queued attempt, not two.
  EXPECT_EQ(frames.queued.size(), 1u);
  // One frame makes one jump and queues the next attempt, which is still waiting when the pane
  // goes.
  frames.frame();
  EXPECT_EQ(pane->jumps(), 1);
  pane.reset();
  EXPECT_EQ(frames.runAll(), 1);  // the queued attempt finds the pane gone
}

// The rule list of the preset page as the scroller sees it.
struct FakeRuleList final : RuleListSurface {
  // Two hundred rows of 40 px make 8000 px, so the bar runs from 0 to 7600.
  RuleColumn column{200};
  std::vector<QString> all;
  QString filter;
  bool visible = true;
  int filterClears = 0;
  FakeRuleList() {
    for (int i = 0; i < 200; ++i) all.push_back(QStringLiteral("r%1").arg(i));
  }
  bool shown() const override { return visible; }
  // Counts only the rows the filter lets through, so the index is the position on screen and not
  // the one in `all`.
  std::optional<int> filteredIndexOf(const QString& id) const override {
    int index = 0;
    for (const QString& r : all) {
      if (!r.contains(filter)) continue;
      if (r == id) return index;
      ++index;
    }
    return std::nullopt;
  }
  void clearFilter() override {
    filter.clear();
    ++filterClears;
  }
  int count() const override { return static_cast<int>(all.size()); }
  QScrollBar* scrollBar() const override { return column.area.verticalScrollBar(); }
  int headerEnd() const override { return 0; }
  int viewportHeight() const override { return column.area.viewport()->height(); }
};

TEST(RuleListScroller, JumpsNearTheSelectedRuleClearingAFilterThatHidesIt) {
  testing::ensureQtApp();
  ManualFrames frames;
  RuleSelectionModel model;
  FakeRuleList list;
  RuleListScroller scroller(model, list, frames.scheduler());
  list.filter = "r19";  // hides r100
  model.select("r100");
  // The filter is cleared within select() itself, before a frame has run.
  EXPECT_EQ(list.filterClears, 1);
  frames.runAll();
  // The scroller uses all its rounds even when the bar already stands at the estimate, since the
  // rows could still be settling.
  EXPECT_EQ(scroller.jumps(), RuleListScroller::kMaxJumps);
  QScrollBar* bar = list.scrollBar();
  // For these sizes that is 8000 * 100 / 200 - 120 = 3880.
  EXPECT_EQ(bar->value(),
            RuleListScroller::estimateOffset(100, 200, 0, list.viewportHeight(), bar->minimum(), bar->maximum()));
  EXPECT_EQ(model.handledGeneration(), model.generation());
}

TEST(RuleListScroller, StopsWhenTheSelectionMovesOnOrTheRuleIsMissing) {
  testing::ensureQtApp();
  ManualFrames frames;
  RuleSelectionModel model;
  FakeRuleList list;
  RuleListScroller scroller(model, list, frames.scheduler());
  model.select("r50");
  // One frame runs round 0, which jumps once and queues round 1 under generation 1.
  frames.frame();
  model.select("missing");  // a newer pick overtakes the first search
  // Round 1 finds generation 2 and stops. The step for the missing rule finds no index and marks
  // its own generation handled, so neither adds a jump.
  frames.runAll();
  EXPECT_EQ(scroller.jumps(), 1);
  EXPECT_EQ(model.handledGeneration(), 2u);
  // A generation another follower handled already is not scrolled again.
  model.select("r10");
  // Marked between the pick and its frame, as another follower would do; the queued step then
  // returns before jumping.
  model.markHandled(model.generation());
  frames.runAll();
  EXPECT_EQ(scroller.jumps(), 1);
}

TEST(RuleListScroller, TheEstimateClampsToTheScrollRange) {
  struct Case {
    int index, count, header, viewport, max, offset;
  };
  // The first case gives 50 - 120 = -70 and clamps to 0. Index 99 gives 50 + 3960 - 120 = 3890 and
  // clamps to 3650. A count of 0 takes no share, so nothing is divided by zero.
  for (const Case& c : {Case{0, 100, 50, 400, 3650, 0}, Case{50, 100, 50, 400, 3650, 1930},
                        Case{99, 100, 50, 400, 3650, 3650}, Case{0, 0, 0, 400, 0, 0}}) {
    EXPECT_EQ(RuleListScroller::estimateOffset(c.index, c.count, c.header, c.viewport, 0, c.max), c.offset) << c.index;
  }
}

TEST(ScreenLoads, APresetIsLoadedOncePerNameAndTheFirewallStatusOnce) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  PresetScreenLoad preset(core.api());
  preset.show("Russian Default All");
  // The same name again must reuse the running load, which the call count of 1 confirms.
  preset.show("Russian Default All");
  EXPECT_EQ(core.calls(bridge::id::read_preset), 1);
  preset.show("Other");
  EXPECT_EQ(core.calls(bridge::id::read_preset), 2);
  EXPECT_EQ(preset.name(), "Other");

  auto model = std::make_shared<AppStateModel>(core.api());
  ProviderScope scope;
  scope.provide(model);
  QWidget root;
  // The scope hangs on the root, and the view finds the model through its parent.
  attachScope(&root, &scope);
  auto* view = new FirewallStatusView(&root);
  // Without a parent this view has no provider tree to search.
  FirewallStatusView orphan;
  EXPECT_FALSE(orphan.status());  // no model above: nothing started
  ASSERT_TRUE(view->status());
  // A second call returns the kept status, so the core still sees a single request.
  view->status();
  EXPECT_EQ(core.calls(bridge::id::lan_proxy_firewall_status), 1);
}

}  // namespace screen_state_parts_test
}  // namespace vexo::app::shell
