// The corporate pane's slide: its direction by the panes on both sides, no
// slide between networks or with animations off, and the run on the clock.

#include <gtest/gtest.h>

#include <QLabel>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/screens/corporate_pane_transition.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using namespace std::chrono_literals;
using Kind = CorporatePaneRef::Kind;

const CorporatePaneRef detailX{Kind::detail, "x"};
const CorporatePaneRef settingsX{Kind::editor, "x"};
const CorporatePaneRef detailY{Kind::detail, "y"};
const CorporatePaneRef newProfile{Kind::editor, std::nullopt};

TEST(CorporatePaneTransition, SlideByThePanesOnBothSides) {
  struct Case {
    const char* what;
    std::optional<CorporatePaneRef> from;
    CorporatePaneRef to;
    PaneSlide slide;
  } cases[] = {
      {"into the settings", detailX, settingsX, PaneSlide::forward},
      {"back from the settings", settingsX, detailX, PaneSlide::reverse},
      {"another network's page", detailX, detailY, PaneSlide::none},
      {"another network's settings", settingsX, detailY, PaneSlide::none},
      {"the same page", detailX, detailX, PaneSlide::none},
      {"the first pane", std::nullopt, settingsX, PaneSlide::none},
      {"a new profile's editor", detailX, newProfile, PaneSlide::none},
  };
  for (const auto& c : cases) EXPECT_EQ(corporatePaneSlide(c.from, c.to), c.slide) << c.what;
}

TEST(CorporatePaneTransition, RunsOnTheClockAndDropsTheLeavingPage) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  CorporatePaneTransition host({clock, false});
  host.resize(400, 300);
  host.show();
  QPointer<QWidget> first = new QLabel("detail");
  host.setPage(detailX, first);
  EXPECT_FALSE(host.sliding()) << "the first pane shows at once";
  QPointer<QWidget> second = new QLabel("settings");
  host.setPage(settingsX, second);
  EXPECT_EQ(host.lastSlide(), PaneSlide::forward);
  EXPECT_FALSE(host.reverse());
  EXPECT_TRUE(host.sliding());
  EXPECT_FALSE(first.isNull()) << "the leaving page shows while it slides out";
  EXPECT_GT(second->x(), 0) << "the settings come in from the right";
  clock->advance(150ms);
  EXPECT_TRUE(host.sliding());
  clock->advance(200ms);
  EXPECT_FALSE(host.sliding());
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(second->geometry(), host.rect());

  QPointer<QWidget> third = new QLabel("detail again");
  host.setPage(detailX, third);
  EXPECT_TRUE(host.reverse());
  EXPECT_LT(third->x(), 0) << "back to the detail slides the other way";

  // Another network: replaced at once, the running slide ends.
  QPointer<QWidget> other = new QLabel("y");
  host.setPage(detailY, other);
  EXPECT_FALSE(host.sliding());
  EXPECT_TRUE(second.isNull());
  EXPECT_TRUE(third.isNull());
  EXPECT_EQ(host.currentPage(), other.data());
}

TEST(CorporatePaneTransition, WithAnimationsOffPagesChangeAtOnce) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  CorporatePaneTransition host({clock, true});
  host.resize(400, 300);
  QPointer<QWidget> first = new QLabel("detail");
  host.setPage(detailX, first);
  host.setPage(settingsX, new QLabel("settings"));
  EXPECT_EQ(host.lastSlide(), PaneSlide::forward);
  EXPECT_FALSE(host.sliding());
  EXPECT_TRUE(first.isNull());
}

TEST(CorporatePaneTransition, ANewHostContinuesFromThePreviousPane) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  CorporatePaneTransition host({clock, false});
  host.resize(400, 300);
  host.setPage(detailX, new QLabel("detail"));
  host.slideFrom(settingsX);
  EXPECT_TRUE(host.reverse());
  EXPECT_TRUE(host.sliding());
  clock->advance(300ms);
  EXPECT_FALSE(host.sliding());
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
