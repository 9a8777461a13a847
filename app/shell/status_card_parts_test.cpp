/*
 * Checks the painted parts of the status card through what they report: size hints, scale, cycle
 * position and, for the title, the drawn pixels. Time comes from a ManualClock, so the progress
 * line is tested without waiting. Each test makes sure of the Qt application first, because a
 * QWidget cannot be created without one.
 */
#include "app/shell/status_card_parts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <memory>

#include "app/shell/theme.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(StatusCardParts, TitleIsScaledDownRatherThanCut) {
  testing::ensureQtApp();
  QWidget root;
  installTheme(&root, darkAppTheme());
  auto* title = new StatusCardTitle(QStringLiteral("Disconnecting…"), 26, false, &root);
  title->resize(title->sizeHint());
  EXPECT_DOUBLE_EQ(title->shownScale(), 1.0);
  // Half the wanted width must give a scale near 0.5; the tolerance covers widths that are whole
  // pixels.
  title->resize(title->sizeHint().width() / 2, title->sizeHint().height());
  EXPECT_NEAR(title->shownScale(), 0.5, 0.02);
  const int before = title->sizeHint().width();
  title->setFontSize(22);
  EXPECT_LT(title->sizeHint().width(), before) << "the compact size";
}

// The painted title starts where a line starts: at the right edge in a
// right-to-left UI, with the room it does not need on its left.
TEST(StatusCardParts, TheTitleStandsAtTheLeadingEdgeInEitherDirection) {
  testing::ensureQtApp();
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    QWidget root;
    installTheme(&root, lightAppTheme(AppAccent::mint, AppDensity::standard, {}));
    root.setLayoutDirection(direction);
    auto* title = new StatusCardTitle(QStringLiteral("خطأ"), 26, false, &root);
    // At three times the wanted width the text fills about a third of the widget, so it fits
    // wholly inside the leading half.
    title->resize(title->sizeHint().width() * 3, title->sizeHint().height());
    const QImage image = title->grab().toImage();
    // These start values mean "no dark pixel yet": if nothing is drawn, right stays -1 and the
    // check below stops the test.
    int left = image.width(), right = -1;
    for (int x = 0; x < image.width(); ++x)
      for (int y = 0; y < image.height(); ++y)
        if (qAlpha(image.pixel(x, y)) > 0 && qGray(image.pixel(x, y)) < 160)
          left = std::min(left, x), right = std::max(right, x);
    ASSERT_GE(right, 0) << "nothing drawn";
    if (direction == Qt::LeftToRight) {
      EXPECT_LT(right, image.width() / 2);
    } else {
      EXPECT_GT(left, image.width() / 2);
    }
  }
}

TEST(StatusCardParts, ChipLeavesRoomForItsIconOnlyWhenItHasOne) {
  testing::ensureQtApp();
  const StatusChip plain(QStringLiteral("MTU 1420"), StatusChipStyle::muted);
  const StatusChip withIcon(QStringLiteral("MTU 1420"), StatusChipStyle::muted, StatusChipIcon::layers);
  // Both chips carry the same text, so its width cancels out and only the icon with its 5 px gap
  // is left.
  EXPECT_EQ(withIcon.sizeHint().width() - plain.sizeHint().width(), StatusChip::kIconSize + 5);
  EXPECT_EQ(plain.sizeHint().height(), StatusChip::kHeight);
}

TEST(StatusCardParts, ProgressLineRunsOnlyWhileShown) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  QWidget root;
  auto* bar = new StatusProgressBar(clock, &root);
  // The bar has no hide() of its own yet; it is not visible because its parent is not.
  EXPECT_FALSE(bar->animating());
  root.show();
  EXPECT_TRUE(bar->animating());
  clock->advance(StatusProgressBar::kCycle / 2);
  EXPECT_NEAR(bar->cyclePosition(), 0.5, 1e-9);
  // Half a cycle plus a whole one is 1.5 cycles, which must wrap to 0.5 instead of growing.
  clock->advance(StatusProgressBar::kCycle);
  EXPECT_NEAR(bar->cyclePosition(), 0.5, 1e-9) << "one cycle later it is back where it was";
  bar->hide();
  EXPECT_FALSE(bar->animating());
}

TEST(StatusCardParts, FrameKeepsOneBottomElement) {
  testing::ensureQtApp();
  StatusCardFrame frame(cardMetrics(false));
  // The QPointer turns null when the label is deleted, which shows that setBottom() disposes of
  // the one it replaces.
  QPointer<QLabel> first = new QLabel(QStringLiteral("notice"));
  frame.setBottom(first);
  EXPECT_EQ(frame.bottom(), first.data());
  frame.setBottom(new QLabel(QStringLiteral("other")));
  EXPECT_TRUE(first.isNull()) << "the replaced one is gone";
  frame.setBottom(nullptr);
  EXPECT_EQ(frame.bottom(), nullptr);
  frame.setMetrics(cardMetrics(true));
  EXPECT_EQ(frame.leadingBox()->size(), QSize(88, 88));
}

}  // namespace
}  // namespace vexo::app::shell
