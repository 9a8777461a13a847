/*
 * Drives the mark with a hand-advanced clock, so three seconds pass without waiting and boundaries
 * are hit exactly. The fixture shares one clock between the mark and the results it builds, and
 * counts the calls of the mark's callback. The later tests need no fixture: they check the
 * tooltips and the drawing curves as plain functions of their input.
 */
#include "app/common/refresh_result_mark.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <chrono>
#include <memory>

#include "app/testing/manual_clock.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::common {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

class RefreshResultMarkTest : public ::testing::Test {
 protected:
  // Places the finish time `ago` before the clock's present, which lets a test hand over an
  // outcome that is already old.
  RefreshResult result(bool ok, std::uint64_t sequence, std::chrono::milliseconds ago = 0ms) const {
    return RefreshResult{ok, clock->now() - ago, sequence};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int changes = 0;
  // Declared last on purpose: members are initialised in order, and this one takes the clock and
  // writes to the counter. It is also destroyed first, while both still exist.
  RefreshResultMark mark{clock, [this] { ++changes; }};
};

TEST_F(RefreshResultMarkTest, AFreshResultShowsForThreeSecondsThenTheRefreshIconReturns) {
  mark.update(true, std::nullopt);
  EXPECT_EQ(mark.face(), RefreshButtonFace::spinner);
  EXPECT_FALSE(mark.pressEnabled());

  mark.update(false, result(true, 1));
  EXPECT_TRUE(mark.showing());
  EXPECT_EQ(mark.face(), RefreshButtonFace::tick);
  EXPECT_TRUE(mark.pressEnabled());
  EXPECT_EQ(mark.value(), 0.0);

  clock->advance(1500ms);
  // 1500 of 3000 ms.
  EXPECT_DOUBLE_EQ(mark.value(), 0.5);
  EXPECT_TRUE(mark.showing());
  EXPECT_EQ(changes, 0);

  // The two steps add up to exactly 3000 ms, the moment at which the timer is due.
  clock->advance(1500ms);
  EXPECT_FALSE(mark.showing());
  EXPECT_EQ(mark.face(), RefreshButtonFace::refresh);
  EXPECT_EQ(mark.value(), 0.0);
  EXPECT_EQ(changes, 1);
}

TEST_F(RefreshResultMarkTest, AFailureShowsTheCross) {
  mark.update(false, result(false, 7));
  EXPECT_EQ(mark.face(), RefreshButtonFace::cross);
  EXPECT_EQ(mark.lastSequence(), 7u);
}

TEST_F(RefreshResultMarkTest, TheSameResultSeenAgainDoesNotReplay) {
  const RefreshResult first = result(true, 1);
  mark.update(false, first);
  clock->advance(3s);
  ASSERT_FALSE(mark.showing());

  // The row rebuilds with the outcome it had: nothing plays (it is also too
  // old by now, so check a rebuild within the three seconds as well).
  mark.update(false, first);
  EXPECT_FALSE(mark.showing());

  // A separate mark with its own last sequence, so the outcome is new to it once and then repeated
  // while still showing.
  RefreshResultMark other(clock);
  const RefreshResult second = result(true, 2);
  other.update(false, second);
  clock->advance(1s);
  other.update(false, second);
  // 1000 of 3000 ms; a restart would have put it back to 0.
  EXPECT_DOUBLE_EQ(other.value(), 1.0 / 3.0);  // not restarted
}

TEST_F(RefreshResultMarkTest, AnOutcomeOlderThanThreeSecondsIsTakenWithoutShowing) {
  struct Case {
    std::chrono::milliseconds ago;
    bool shows;
  };
  // The age limit is exclusive: 2999 ms still shows, 3000 ms does not.
  const Case cases[] = {{0ms, true}, {2999ms, true}, {3000ms, false}, {5000ms, false}};
  std::uint64_t sequence = 10;
  for (const auto& c : cases) {
    // A fresh mark for each case keeps the earlier sequence numbers and timers out of the result.
    RefreshResultMark fresh(clock);
    fresh.update(false, result(true, ++sequence, c.ago));
    EXPECT_EQ(fresh.showing(), c.shows) << c.ago.count();
    // The number is recorded even where nothing shows, so the old outcome cannot play later.
    EXPECT_EQ(fresh.lastSequence(), sequence);
  }
}

TEST_F(RefreshResultMarkTest, ANewRefreshRemovesTheMarkAtOnce) {
  mark.update(false, result(true, 1));
  clock->advance(1s);
  // The old outcome is still passed along while busy, as a row would do; update() does not look at
  // it then.
  mark.update(true, result(true, 1));
  EXPECT_FALSE(mark.showing());
  EXPECT_EQ(mark.face(), RefreshButtonFace::spinner);
  EXPECT_EQ(mark.value(), 0.0);
  // The stopped mark does not fire later.
  clock->advance(5s);
  // stop() cancels the timer and does not call the callback, which is kept for a mark that runs
  // out by itself.
  EXPECT_EQ(changes, 0);

  // Its own outcome then plays as usual.
  mark.update(false, result(false, 2));
  EXPECT_EQ(mark.face(), RefreshButtonFace::cross);
}

TEST_F(RefreshResultMarkTest, WhileBusyAResultIsNotTakenYet) {
  mark.update(true, result(true, 1));
  // Had the number been taken here, the idle update below would treat the outcome as already seen.
  EXPECT_EQ(mark.lastSequence(), std::nullopt);
  clock->advance(1s);
  mark.update(false, result(true, 1));
  // The outcome is one second old by now, still inside the limit, and the mark starts from its
  // beginning.
  EXPECT_TRUE(mark.showing());
}

TEST_F(RefreshResultMarkTest, ADestroyedMarkLeavesNoTimerBehind) {
  {
    RefreshResultMark shortLived(clock, [this] { ++changes; });
    shortLived.update(false, result(true, 1));
    EXPECT_EQ(clock->pendingCount(), 1u);
  }
  // Leaving the scope runs the destructor, which cancels the one pending timer.
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(5s);
  EXPECT_EQ(changes, 0);
}

TEST(RefreshResultMarkTexts, EachFaceHasItsTooltip) {
  // The locale is named, so the expected strings do not depend on the machine's settings.
  const auto l = texts::catalogueForLocale(QLocale(QStringLiteral("en")));
  EXPECT_EQ(refreshButtonText(*l, RefreshButtonFace::spinner), QStringLiteral("Refreshing…"));
  EXPECT_EQ(refreshButtonText(*l, RefreshButtonFace::refresh), QStringLiteral("Refresh"));
  EXPECT_EQ(refreshButtonText(*l, RefreshButtonFace::tick), QStringLiteral("Refreshed"));
  EXPECT_EQ(refreshButtonText(*l, RefreshButtonFace::cross), QStringLiteral("Couldn't refresh"));
}

TEST(ResultMarkAnimation, DrawsInWithinAThirdOfASecondAndFadesOverTheLastFifth) {
  struct Case {
    std::chrono::milliseconds t;
    double progress;
    double opacity;
  };
  // The rows sit on the corners of both curves: 300 ms ends the drawing in, 2800 ms starts the
  // fade, and 4000 ms shows that values past the end stay clamped.
  const Case cases[] = {
      {0ms, 0.0, 1.0},    {300ms, 1.0, 1.0},  {1000ms, 1.0, 1.0}, {2800ms, 1.0, 1.0},
      {2900ms, 1.0, 0.5}, {3000ms, 1.0, 0.0}, {4000ms, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(resultMarkProgress(c.t), c.progress, 1e-9) << c.t.count();
    EXPECT_NEAR(resultMarkOpacity(c.t), c.opacity, 1e-9) << c.t.count();
  }
  // Ease-out: ahead of the straight line, and rising.
  EXPECT_GT(resultMarkProgress(150ms), 0.5);
  EXPECT_LT(resultMarkProgress(100ms), resultMarkProgress(200ms));
  // Half way along the curve's parameter: x = 0.5 * 0.58 * 0.75 + 0.125 = 0.3425, y = 0.5.
  EXPECT_NEAR(resultMarkProgress(std::chrono::milliseconds(103)), 0.5, 0.01);
}

TEST(ResultMarkAnimation, WithAnimationsDisabledTheWholeMarkShowsThroughout) {
  // Includes 0 and 3000 ms, where the animated versions would give progress 0 and opacity 0.
  for (const auto t : {0ms, 100ms, 2900ms, 3000ms}) {
    EXPECT_EQ(resultMarkProgress(t, true), 1.0);
    EXPECT_EQ(resultMarkOpacity(t, true), 1.0);
  }
}

}  // namespace
}  // namespace vexo::app::common
