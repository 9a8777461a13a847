/*
 * Checks the button through its public state and through rendered images, with time moved by hand.
 * The timing tests give it a manual clock, advance that and compare the shown phase, the pending
 * timers or the blended look, so a second passes without waiting. The colour and blend tests call
 * the free functions without a widget. Where painted colours are compared with a theme, that theme
 * is installed on the parent first.
 */
#include "app/shell/connect_button.hpp"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using namespace std::chrono_literals;
using CbPhase = ConnectButtonPhase;
using testing::ManualClock;

// One move in time: the clock advances first, then the input changes, then the shown phase is
// compared, so `advance` counts from the step before.
struct ConnectButtonStep {
  std::chrono::milliseconds advance;
  std::optional<CbPhase> set;  // the new input after the advance, if any
  CbPhase shown;               // what the button shows then
};

struct ConnectButtonCase {
  const char* what;
  CbPhase start;
  std::vector<ConnectButtonStep> steps;
};

// The hold counts from the first busy. In the case that turns busy again, the inputs come at 0,
// 300, 600 and 700 ms and `on` appears at 1000; a timer restarted at 600 would still show busy
// there.
TEST(ConnectButton, BusyShowsForAtLeastOneSecondAndAnErrorAtOnce) {
  testing::ensureQtApp();
  // The first case in clock time: busy at 0, `on` at 400, still busy at 999 and `on` at 1000, so
  // both sides of the limit are pinned.
  const ConnectButtonCase cases[] = {
      {"a connect that succeeds within the second keeps busy until it is over",
       CbPhase::idle,
       {{0ms, CbPhase::busy, CbPhase::busy},
        {400ms, CbPhase::on, CbPhase::busy},
        {599ms, {}, CbPhase::busy},
        {1ms, {}, CbPhase::on}}},
      {"a connect that fails within the second shows the error at once",
       CbPhase::idle,
       {{0ms, CbPhase::busy, CbPhase::busy}, {300ms, CbPhase::error, CbPhase::error}, {2s, {}, CbPhase::error}}},
      {"a connect longer than a second shows on at once",
       CbPhase::idle,
       {{0ms, CbPhase::busy, CbPhase::busy}, {1500ms, {}, CbPhase::busy}, {0ms, CbPhase::on, CbPhase::on}}},
      {"a button created busy holds busy too",
       CbPhase::busy,
       {{500ms, CbPhase::on, CbPhase::busy}, {500ms, {}, CbPhase::on}}},
      {"busy again while held does not restart the second",
       CbPhase::idle,
       {{0ms, CbPhase::busy, CbPhase::busy},
        {300ms, CbPhase::on, CbPhase::busy},
        {300ms, CbPhase::busy, CbPhase::busy},
        {100ms, CbPhase::on, CbPhase::busy},
        {300ms, {}, CbPhase::on}}},
      {"a quick disconnect holds busy, then idle",
       CbPhase::on,
       {{0ms, CbPhase::busy, CbPhase::busy}, {200ms, CbPhase::idle, CbPhase::busy}, {800ms, {}, CbPhase::idle}}},
      {"a change from one phase to another outside busy is shown at once",
       CbPhase::idle,
       {{0ms, CbPhase::error, CbPhase::error}, {0ms, CbPhase::on, CbPhase::on}, {0ms, CbPhase::idle, CbPhase::idle}}},
  };
  for (const ConnectButtonCase& c : cases) {
    // A new clock and button per case, so no timer or held phase carries over.
    auto clock = std::make_shared<ManualClock>();
    ConnectButton button({.phase = c.start, .onPressed = [] {}}, clock);
    int index = 0;
    for (const ConnectButtonStep& step : c.steps) {
      clock->advance(step.advance);
      if (step.set) button.setPhase(*step.set);
      EXPECT_EQ(button.shownPhase(), step.shown) << c.what << ", step " << index;
      ++index;
    }
  }
}

TEST(ConnectButton, StartsWithNoHeldPhaseAndNoTimerAndDropsItsTimerWhenGone) {
  testing::ensureQtApp();
  auto clock = std::make_shared<ManualClock>();
  {
    ConnectButton idle({}, clock);
    EXPECT_FALSE(idle.heldPhase().has_value());
    EXPECT_FALSE(idle.busyTimerRunning());
    EXPECT_EQ(idle.diameter(), 108);
    EXPECT_EQ(clock->pendingCount(), 0u);
  }
  auto* held = new ConnectButton({.phase = CbPhase::busy, .onPressed = [] {}}, clock);
  // Busy started the timer and `on` arrives while it runs, so the hold sets in. The shown phase
  // stays busy and no look change begins, which leaves the hold's timer as the one pending entry.
  held->setPhase(CbPhase::on);
  EXPECT_EQ(held->heldPhase(), CbPhase::busy);
  EXPECT_EQ(clock->pendingCount(), 1u);
  delete held;  // the screen went away while busy was held
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(2s);  // nothing left to fire
}

TEST(ConnectButton, PressesCountInsideTheCircleAndOnlyWithACallback) {
  testing::ensureQtApp();
  int presses = 0;
  ConnectButton button({.onPressed = [&] { ++presses; }, .key = QStringLiteral("corp-primary-7")});
  button.resize(button.sizeHint());
  EXPECT_EQ(button.objectName(), QStringLiteral("corp-primary-7"));
  QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(presses, 1);
  // The widget is 168 px wide with its middle at 84, so this point lies about 116 px out, well
  // past the radius of 54.
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(2, 2));  // in the glow, outside the circle
  EXPECT_EQ(presses, 1);

  ConnectButton mute({});
  mute.resize(mute.sizeHint());
  EXPECT_FALSE(mute.isEnabled());
  button.setOnPressed({});
  QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(presses, 1);
}

// Asks the mapping directly, also for what a phase must lack: no glow when idle, no ring when on.
TEST(ConnectButton, EachPhaseTakesItsColoursFromTheTheme) {
  const AppColors colors = darkAppTheme().colors;
  const ConnectButtonLook idle = connectButtonLook(CbPhase::idle, colors);
  EXPECT_EQ(idle.fill, colors.surfaceRaised);
  EXPECT_EQ(idle.outline, colors.line);
  EXPECT_TRUE(idle.innerShadow);
  EXPECT_FALSE(idle.glow.isValid());

  const ConnectButtonLook busy = connectButtonLook(CbPhase::busy, colors);
  EXPECT_EQ(busy.symbol, colors.signalColors.warning);
  EXPECT_EQ(busy.ring, colors.signalColors.warning);
  EXPECT_EQ(busy.glowBlur, 12);

  const ConnectButtonLook on = connectButtonLook(CbPhase::on, colors);
  EXPECT_EQ(on.fill, colors.accentPalette.accent);
  EXPECT_EQ(on.symbol, colors.accentPalette.onAccent);
  EXPECT_EQ(on.halo, 6);
  EXPECT_EQ(on.glowBlur, 60);
  EXPECT_FALSE(on.ring.isValid());

  const ConnectButtonLook error = connectButtonLook(CbPhase::error, colors);
  EXPECT_EQ(error.fill, colors.signalColors.dangerSoft);
  EXPECT_EQ(error.symbol, colors.signalColors.danger);
  EXPECT_EQ(error.glowBlur, 16);
}

TEST(ConnectButton, TheCircleIsPaintedInTheShownPhasesFill) {
  testing::ensureQtApp();
  const AppTheme theme = darkAppTheme();
  QWidget root;
  installTheme(&root, theme);
  // Built already on, so the grab shows the final look with no blend in between.
  auto* button = new ConnectButton({.phase = CbPhase::on, .onPressed = [] {}}, std::make_shared<ManualClock>(), &root);
  button->resize(button->sizeHint());
  const QImage image = button->grab().toImage();
  // Below the symbol, inside the circle.
  const QPoint probe = button->rect().center() + QPoint(0, static_cast<int>(button->diameter() * 0.35));
  // 37 px below the middle is clear of the symbol, which ends near 22, and of the rim at 54. The
  // image is in device pixels, hence the factor.
  const QColor painted = image.pixelColor(probe * image.devicePixelRatio());
  const QColor accent = theme.colors.accentPalette.accent;
  EXPECT_NEAR(painted.red(), accent.red(), 2);
  EXPECT_NEAR(painted.green(), accent.green(), 2);
  EXPECT_NEAR(painted.blue(), accent.blue(), 2);
}

TEST(ConnectButton, TheLookBlendsLinearlyAndAMissingColourComesFromTransparent) {
  // `from` has no glow and neither side has an outline, so both kinds of missing colour are
  // covered.
  ConnectButtonLook from;
  from.fill = QColor(0, 0, 0);
  from.symbol = QColor(200, 0, 0);
  from.glowBlur = 10;
  from.innerShadow = true;
  ConnectButtonLook to;
  to.fill = QColor(200, 100, 50);
  to.symbol = QColor(200, 0, 0);
  to.glow = QColor(0, 0, 255);
  to.glowBlur = 60;
  to.halo = 6;
  EXPECT_EQ(blendConnectButtonLook(from, to, 0.0), from);
  EXPECT_EQ(blendConnectButtonLook(from, to, 1.0), to);
  EXPECT_EQ(blendConnectButtonLook(from, to, 2.0), to);
  const ConnectButtonLook half = blendConnectButtonLook(from, to, 0.5);
  // Halfway from 0 to 200, 100 and 50; below, the blur goes from 10 to 60 and gives 35, the halo
  // from 0 to 6 and gives 3.
  EXPECT_EQ(half.fill, QColor(100, 50, 25));
  EXPECT_EQ(half.symbol, QColor(200, 0, 0));
  // The missing glow counts as the same blue at alpha 0. `rgb()` leaves the alpha out, so that is
  // checked by itself.
  EXPECT_EQ(half.glow.rgb(), QColor(0, 0, 255).rgb());
  EXPECT_NEAR(half.glow.alphaF(), 0.5, 0.01);
  EXPECT_FALSE(half.outline.isValid());
  EXPECT_EQ(half.glowBlur, 35);
  EXPECT_EQ(half.halo, 3);
  EXPECT_FALSE(half.innerShadow);
}

TEST(ConnectButton, ANewLookComesIn200msOnTheClockOrAtOnceWithReducedMotion) {
  testing::ensureQtApp();
  const AppTheme theme = darkAppTheme(AppAccent::mint, AppDensity::standard, {});
  QWidget host;
  installTheme(&host, theme);
  const ConnectButtonLook idle = connectButtonLook(CbPhase::idle, theme.colors);
  const ConnectButtonLook error = connectButtonLook(CbPhase::error, theme.colors);
  for (const bool reduced : {false, true}) {
    auto clock = std::make_shared<ManualClock>();
    auto* button = new ConnectButton({.onPressed = [] {}, .reducedMotion = reduced}, clock, &host);
    EXPECT_FALSE(button->lookChanging()) << "a button starts in its look";
    EXPECT_EQ(button->paintedLook(), idle);
    // A change before anything was drawn is no change on screen.
    button->setPhase(CbPhase::on);
    EXPECT_FALSE(button->lookChanging());
    button->setPhase(CbPhase::idle);
    (void)button->grab();
    // The grab above counts as the first paint, so this change is the first that may blend.
    button->setPhase(CbPhase::error);
    if (reduced) {
      EXPECT_FALSE(button->lookChanging());
      EXPECT_EQ(button->paintedLook(), error);
      continue;
    }
    EXPECT_TRUE(button->lookChanging());
    EXPECT_EQ(button->paintedLook(), idle);
    clock->advance(100ms);
    // 100 ms is no multiple of the 16 ms step, so this holds because the look is worked out from
    // the clock and not from the last step.
    EXPECT_EQ(button->paintedLook(), blendConnectButtonLook(idle, error, 0.5));
    // The last delay is cut to 8 ms, from 192 to 200, so the change is over here with no step left
    // pending.
    clock->advance(100ms);
    EXPECT_EQ(button->paintedLook(), error);
    EXPECT_FALSE(button->lookChanging());
  }
}

TEST(ConnectButtonGrab, TheFourPhasesInBothLooks) {
  testing::ensureQtApp();
  const auto looks = themeGrabLooks();
  const QStringList files = testing::grabScreens(
      QStringLiteral("connect-button-phases"),
      [] {
        auto* root = new QWidget;
        auto* grid = new QGridLayout(root);
        const CbPhase phases[] = {CbPhase::idle, CbPhase::busy, CbPhase::on, CbPhase::error};
        int i = 0;
        for (CbPhase phase : phases) {
          // Fills two by two: idle and busy on top, on and error below. The clocks are not
          // advanced here, so the busy button's timer does not run out.
          grid->addWidget(new ConnectButton({.phase = phase, .onPressed = [] {}}, std::make_shared<ManualClock>()),
                          i / 2, i % 2, Qt::AlignCenter);
          ++i;
        }
        return root;
      },
      looks);
  // Checks the number of files and that they are not empty; the pictures themselves are not
  // compared.
  ASSERT_EQ(files.size(), 4);
  for (const QString& f : files) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

}  // namespace
}  // namespace vexo::app::shell
