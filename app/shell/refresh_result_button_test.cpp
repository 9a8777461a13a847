// The refresh button: when the mark plays (age, identity, busy), its
// draw-in and fade on the clock, reduced motion, the tick and cross strokes,
// tooltips and presses.

#include "app/shell/refresh_result_button.hpp"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLocale>

#include <chrono>
#include <memory>
#include <optional>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/painter_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

using namespace std::chrono_literals;
using common::RefreshButtonFace;
using common::RefreshResult;
using vexo::app::testing::ManualClock;

class RefreshButtonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vexo::app::testing::ensureQtApp(); }
  void SetUp() override { provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue()); }
  RefreshResultButton* make(RefreshResultButton::Inputs inputs) {
    return new RefreshResultButton(std::move(inputs), clock, &host);
  }
  RefreshResult result(bool ok, std::chrono::milliseconds age, std::uint64_t seq) {
    return {.ok = ok, .finishedAt = clock->now() - age, .sequence = seq};
  }

  QWidget host;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

struct MarkCase {
  const char* name;
  bool ok;
  std::chrono::milliseconds age;  // of the outcome when the row is built
  RefreshButtonFace face;
  const char* tooltip;
};

class RefreshButtonFirstBuild : public RefreshButtonTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(RefreshButtonFirstBuild, AFreshOutcomeShowsItsMark) {
  const MarkCase& c = GetParam();
  auto* b = make({.lastResult = result(c.ok, c.age, 1)});
  EXPECT_EQ(b->face(), c.face);
  EXPECT_EQ(b->tooltipText(), QString::fromUtf8(c.tooltip));
  EXPECT_TRUE(b->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefreshButtonFirstBuild,
    ::testing::Values(MarkCase{"okJustNow", true, 0ms, RefreshButtonFace::tick, "Refreshed"},
                      MarkCase{"failedJustNow", false, 0ms, RefreshButtonFace::cross, "Couldn't refresh"},
                      MarkCase{"failedAlmostThreeSecondsAgo", false, 2999ms, RefreshButtonFace::cross,
                               "Couldn't refresh"},
                      // Scrolled back to the row: the outcome is too old to play.
                      MarkCase{"okThreeSecondsAgo", true, 3000ms, RefreshButtonFace::refresh, "Refresh"},
                      MarkCase{"okFiveSecondsAgo", true, 5000ms, RefreshButtonFace::refresh, "Refresh"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RefreshButtonTest, NoOutcomeShowsTheRefreshIcon) {
  auto* b = make({});
  EXPECT_EQ(b->face(), RefreshButtonFace::refresh);
  EXPECT_EQ(b->tooltipText(), QStringLiteral("Refresh"));
  EXPECT_DOUBLE_EQ(b->markProgress(), 0.0);
}

TEST_F(RefreshButtonTest, OneIdentityAnimatesOnce) {
  const RefreshResult r = result(true, 0ms, 7);
  auto* b = make({.lastResult = r});
  EXPECT_EQ(b->face(), RefreshButtonFace::tick);
  clock->advance(1s);
  b->setInputs({.lastResult = r});  // a rebuild mid-way does not restart it
  EXPECT_EQ(b->mark().elapsed(), 1000ms);
  clock->advance(2s);
  EXPECT_EQ(b->face(), RefreshButtonFace::refresh);
  // The same outcome again, though it is only 3 s old: not replayed.
  b->setInputs({.lastResult = RefreshResult{.ok = true, .finishedAt = clock->now(), .sequence = 7}});
  EXPECT_EQ(b->face(), RefreshButtonFace::refresh);
  // A new outcome plays.
  b->setInputs({.lastResult = result(false, 0ms, 8)});
  EXPECT_EQ(b->face(), RefreshButtonFace::cross);
}

TEST_F(RefreshButtonTest, ARefreshStartedDuringTheMarkShowsTheSpinnerAtOnce) {
  int presses = 0;
  auto* b = make({.lastResult = result(true, 0ms, 1), .onRefresh = [&] { ++presses; }});
  b->click();
  EXPECT_EQ(presses, 1);
  b->setInputs({.busy = true, .lastResult = result(true, 0ms, 1), .onRefresh = [&] { ++presses; }});
  EXPECT_EQ(b->face(), RefreshButtonFace::spinner);
  EXPECT_FALSE(b->mark().showing());
  EXPECT_FALSE(b->isEnabled());
  EXPECT_EQ(b->tooltipText(), QStringLiteral("Refreshing…"));
  b->click();
  EXPECT_EQ(presses, 1);  // disabled while busy
  // The spinner keeps turning on the clock while busy.
  clock->advance(100ms);
  EXPECT_EQ(b->face(), RefreshButtonFace::spinner);
}

TEST_F(RefreshButtonTest, FramesOnlyWhileShownAndMoving) {
  auto* b = make({.lastResult = result(true, 0ms, 1)});
  // Hidden: only the mark's own three-second end waits on the clock.
  EXPECT_EQ(clock->pendingCount(), 1u);
  host.show();
  EXPECT_EQ(clock->pendingCount(), 2u);  // the draw-in's frames
  clock->advance(500ms);
  // Drawn in and still: one frame waits for the fade at 2.8 s.
  EXPECT_EQ(clock->pendingCount(), 2u);
  clock->advance(2500ms);
  EXPECT_EQ(b->face(), RefreshButtonFace::refresh);
  EXPECT_EQ(clock->pendingCount(), 0u);  // the plain icon needs no frames
  b->setInputs({.busy = true});
  EXPECT_EQ(clock->pendingCount(), 1u);  // the spinner turns
  b->setInputs({.busy = false});
  EXPECT_EQ(clock->pendingCount(), 0u);
  host.hide();
}

struct FrameCase {
  std::chrono::milliseconds at;
  bool animationsDisabled;
  double progress;
  double opacity;
  RefreshButtonFace face;
};

class RefreshButtonFrames : public RefreshButtonTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RefreshButtonFrames, DrawInAndFade) {
  const FrameCase& c = GetParam();
  auto* b = make({.lastResult = result(true, 0ms, 1), .animationsDisabled = c.animationsDisabled});
  clock->advance(c.at);
  EXPECT_EQ(b->face(), c.face);
  EXPECT_NEAR(b->markProgress(), c.progress, 1e-6);
  EXPECT_NEAR(b->markOpacity(), c.opacity, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshButtonFrames,
                         ::testing::Values(FrameCase{0ms, false, 0.0, 1.0, RefreshButtonFace::tick},
                                           FrameCase{300ms, false, 1.0, 1.0, RefreshButtonFace::tick},
                                           FrameCase{2800ms, false, 1.0, 1.0, RefreshButtonFace::tick},
                                           FrameCase{2900ms, false, 1.0, 0.5, RefreshButtonFace::tick},
                                           FrameCase{3000ms, false, 0.0, 0.0, RefreshButtonFace::refresh},
                                           // Reduced motion: the full mark for 3 s, then gone at once.
                                           FrameCase{0ms, true, 1.0, 1.0, RefreshButtonFace::tick},
                                           FrameCase{2990ms, true, 1.0, 1.0, RefreshButtonFace::tick},
                                           FrameCase{3000ms, true, 0.0, 0.0, RefreshButtonFace::refresh}));

TEST(ResultMarkPainter, HalfWayDrawsHalfTheStrokes) {
  // progress 0.5: the tick up to half its length; the cross's first stroke whole.
  const QSizeF canvas(32, 32);  // the square sits at (7, 7)
  const auto tick = ResultMarkPainter(true, 1.0, Qt::green).strokes(canvas);
  ASSERT_EQ(tick.size(), 1u);
  EXPECT_EQ(tick[0], (QPolygonF{QPointF(10.5, 16.5), QPointF(14.5, 20.5), QPointF(21.5, 12.5)}));
  EXPECT_TRUE(ResultMarkPainter(true, 0.0, Qt::green).strokes(canvas).empty());
  EXPECT_TRUE(ResultMarkPainter(false, 0.0, Qt::red).strokes(canvas).empty());

  const auto halfCross = ResultMarkPainter(false, 0.5, Qt::red).strokes(canvas);
  ASSERT_EQ(halfCross.size(), 1u);
  EXPECT_EQ(halfCross[0], (QPolygonF{QPointF(11.5, 11.5), QPointF(20.5, 20.5)}));
  const auto threeQuarters = ResultMarkPainter(false, 0.75, Qt::red).strokes(canvas);
  ASSERT_EQ(threeQuarters.size(), 2u);
  EXPECT_EQ(threeQuarters[1], (QPolygonF{QPointF(20.5, 11.5), QPointF(16, 16)}));

  // The tick's first leg is 4√2 ≈ 5.66 of its 16.29: a quarter stops on it.
  const auto quarterTick = ResultMarkPainter(true, 0.25, Qt::green).strokes(QSizeF(18, 18));
  ASSERT_EQ(quarterTick.size(), 1u);
  ASSERT_EQ(quarterTick[0].size(), 2);
  const double full = QLineF(3.5, 9.5, 7.5, 13.5).length() + QLineF(7.5, 13.5, 14.5, 5.5).length();
  EXPECT_NEAR(QLineF(quarterTick[0][0], quarterTick[0][1]).length(), full / 4, 1e-9);
}

TEST(RefreshButtonGrab, FacesInBothLooks) {
  grabPaintedInBothLooks(QStringLiteral("refresh-result-marks"), [](QWidget* root) {
    // Each root keeps its clock: the spinner and the marks read it as they paint.
    auto clock = std::make_shared<ManualClock>();
    provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
    auto* row = new QHBoxLayout(root);
    row->addStretch();
    const auto at = clock->now();
    row->addWidget(new RefreshResultButton({}, clock));
    row->addWidget(new RefreshResultButton({.busy = true}, clock));
    row->addWidget(
        new RefreshResultButton({.lastResult = RefreshResult{.ok = true, .finishedAt = at, .sequence = 1}}, clock));
    row->addWidget(
        new RefreshResultButton({.lastResult = RefreshResult{.ok = false, .finishedAt = at, .sequence = 2}}, clock));
    row->addStretch();
    // Fully drawn in, before the fade.
    clock->advance(std::chrono::seconds(1));
  });
}

}  // namespace
}  // namespace vexo::app::shell
