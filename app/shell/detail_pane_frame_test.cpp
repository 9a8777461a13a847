/*
 * Holds the detail pane's frame to its rules on a clock that moves only when a test advances it,
 * so an animation can be looked at in the middle of its run. The fixture keeps the clock, the
 * frame and a plain pointer to the list; a test calls make() first, then sets details and advances
 * the clock. Checks after each advance cover position, visibility, input and whether a closed
 * detail is freed. The install permission card is tested here too, without the fixture, and both
 * widgets are grabbed as screenshots at the end.
 */
#include "app/shell/detail_pane_frame.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <chrono>
#include <memory>

#include "app/shell/install_permission_card.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(DetailPaneLength, NoneWithReducedMotionElse400OnApplePlatformsAnd300Elsewhere) {
  struct Case {
    bool reduced, apple;
    std::chrono::milliseconds length;
  };
  // Reduced motion is tried with both platforms because it has to win over the platform's length:
  // {true, true} expects 0 ms, not 400.
  for (const Case& c :
       {Case{true, true, 0ms}, Case{true, false, 0ms}, Case{false, true, 400ms}, Case{false, false, 300ms}})
    EXPECT_EQ(detailPaneAnimationLength(c.reduced, c.apple), c.length) << c.reduced << c.apple;
}

class DetailPaneFrameTest : public ::testing::Test {
 protected:
  // Here testing:: means vexo::app::testing, which name lookup finds first; gtest's own namespace
  // needs the leading colons, as in ::testing::Test.
  void SetUp() override { testing::ensureQtApp(); }
  // The frame takes the list, so `list` is valid only as long as `frame` lives. The platform is
  // fixed to non-Apple, which keeps the length at 300 ms on a macOS host as well.
  DetailPaneFrame* make(bool reduced) {
    list = new QLabel(QStringLiteral("list"));
    frame = std::make_unique<DetailPaneFrame>(
        list, DetailPaneFrameOptions{.clock = clock, .reducedMotion = reduced, .applePlatform = false});
    frame->resize(800, 600);
    // isVisible() is true only when the parents are shown too, so the visibility checks need the
    // frame on screen. The positions expected below follow from its 800 x 600 size.
    frame->show();
    return frame.get();
  }
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::unique_ptr<DetailPaneFrame> frame;
  QLabel* list = nullptr;
};

TEST_F(DetailPaneFrameTest, WithReducedMotionADetailOpensAndClosesAtOnce) {
  auto* f = make(true);
  // A QPointer, because the frame takes the detail and the end of the test asks whether it has
  // been deleted.
  QPointer<QWidget> detail = new QLabel(QStringLiteral("detail"));
  f->setDetail(detail);
  EXPECT_TRUE(f->fullyOpen());
  EXPECT_EQ(f->shownDetail(), detail.data());
  EXPECT_EQ(detail->geometry(), QRect(0, 0, 800, 600));
  EXPECT_FALSE(list->isVisible());  // nothing to paint under a fully open detail
  f->setDetail(nullptr);
  EXPECT_EQ(f->shownDetail(), nullptr);
  EXPECT_TRUE(list->isVisible());
  // No timer may be left on the clock once the pane is at rest.
  EXPECT_EQ(clock->pendingCount(), 0u);
  // A widget released with deleteLater() goes only when its deferred-delete event is delivered. No
  // event loop runs here, so the test delivers those events itself.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(detail.isNull());
}

TEST_F(DetailPaneFrameTest, OpeningSlidesInOver300msAndTheListTakesNoInputWhileADetailIsShown) {
  auto* f = make(false);
  auto* detail = new QLabel(QStringLiteral("detail"));
  f->setDetail(detail);
  EXPECT_TRUE(f->running());
  EXPECT_FALSE(f->fullyOpen());
  EXPECT_TRUE(list->isVisible());
  EXPECT_TRUE(list->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(detail->testAttribute(Qt::WA_TransparentForMouseEvents));  // not while it moves
  // At value 0 the detail lies at the right edge of the 800 px frame; 10 px of slack are allowed.
  EXPECT_GE(detail->x(), 790);
  // Half of the 300 ms, so the value should be near 0.5. The tolerance of 0.06 equals 18 ms,
  // enough for a last tick that came a little before this moment.
  clock->advance(150ms);
  EXPECT_NEAR(f->value(), 0.5, 0.06);
  EXPECT_GT(detail->x(), 0);
  EXPECT_LT(detail->x(), 800);
  EXPECT_LT(list->x(), 0);  // the list moves aside as the detail comes
  // 350 ms in all, past the 300 ms, so the final step has run wherever the ticks fall.
  clock->advance(200ms);
  EXPECT_TRUE(f->fullyOpen());
  EXPECT_EQ(detail->x(), 0);
  EXPECT_FALSE(detail->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(list->isVisible());
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(DetailPaneFrameTest, AClosingDetailStaysUntilTheEndAndTheListPaintsAgainAtOnce) {
  auto* f = make(false);
  QPointer<QWidget> detail = new QLabel(QStringLiteral("detail"));
  f->setDetail(detail);
  clock->advance(400ms);
  ASSERT_TRUE(f->fullyOpen());
  f->setDetail(nullptr);
  EXPECT_TRUE(list->isVisible());
  // The list takes clicks again from the start of the closing, not from its end, although the old
  // detail is still on screen.
  EXPECT_FALSE(list->testAttribute(Qt::WA_TransparentForMouseEvents));
  // 200 of 300 ms: the detail is no longer current but must still be the one shown. The next 150
  // ms bring the total to 350 and end the closing.
  clock->advance(200ms);
  EXPECT_EQ(f->shownDetail(), detail.data());
  EXPECT_TRUE(detail->isVisible());
  clock->advance(150ms);
  EXPECT_EQ(f->value(), 0.0);
  EXPECT_EQ(f->shownDetail(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(detail.isNull());
}

TEST_F(DetailPaneFrameTest, ADetailReplacingAnotherShowsAtOnceAndANewOneAfterClosingRunsFromZero) {
  auto* f = make(false);
  QPointer<QWidget> first = new QLabel(QStringLiteral("first"));
  f->setDetail(first);
  clock->advance(400ms);
  auto* second = new QLabel(QStringLiteral("second"));
  f->setDetail(second);
  // The clock has not moved since the replacement, so the second detail took over the open state
  // without a run of its own.
  EXPECT_TRUE(f->fullyOpen());
  EXPECT_EQ(f->shownDetail(), second);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());

  f->setDetail(nullptr);
  // A third of the way into closing the value is still well above 0. The third detail must not go
  // on from there: it starts at 0 and needs its own full 300 ms.
  clock->advance(100ms);
  auto* third = new QLabel(QStringLiteral("third"));
  f->setDetail(third);
  EXPECT_EQ(f->value(), 0.0);
  EXPECT_EQ(f->shownDetail(), third);
  clock->advance(300ms);
  EXPECT_TRUE(f->fullyOpen());
}

std::shared_ptr<const texts::AppLocalizations> detailPaneEnglish() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

TEST(InstallPermissionCardTest, OpenTheSettingSetsTheFlagForGoodAndTheSiteChoiceRunsItsCallback) {
  testing::ensureQtApp();
  QWidget root;
  provideLocalizedTexts(&root, detailPaneEnglish());
  int opened = 0;
  int site = 0;
  auto* card = new InstallPermissionCard(
      [&] {
        // Counts the click, then hands on to the platform's real action, so the button gets a
        // future of the kind it has in use.
        ++opened;
        return platformInstallSettingAction()();
      },
      [&] { ++site; }, &root, &root);
  EXPECT_EQ(root.findChild<QLabel*>("install-permission-title")->text(), "One permission is needed");
  EXPECT_EQ(card->openButton()->text(), "Open the setting");
  EXPECT_EQ(card->siteButton()->text(), "Download from the site instead");
  EXPECT_FALSE(card->settingOpened());
  card->openButton()->click();
  card->openButton()->click();
  EXPECT_TRUE(card->settingOpened());
  // Both clicks ran the action: the flag stays set after the first one but does not lock the
  // button.
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(card->openButton()->isEnabled());
  card->siteButton()->click();
  EXPECT_EQ(site, 1);
  EXPECT_TRUE(platformInstallSettingAction()().ready());  // nothing to open on the desktop
}

TEST(DetailPaneScreens, Screenshots) {
  testing::ensureQtApp();
  const auto looks = themeGrabLooks();
  auto clock = std::make_shared<testing::ManualClock>();
  const QStringList panes = testing::grabScreens(
      QStringLiteral("detail-pane-half-open"),
      [clock] {
        auto* list = new QLabel(QStringLiteral("Tunnels: home, office, travel"));
        list->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        list->setIndent(420);
        auto* frame = new DetailPaneFrame(list, {.clock = clock, .reducedMotion = false, .applePlatform = false});
        frame->resize(testing::grabSizes()[0]);
        auto* detail = new QLabel(QStringLiteral("Tunnel detail"));
        detail->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // The detail's left edge comes into view first, so a small indent puts its text in the
        // half-open picture.
        detail->setIndent(24);
        frame->setDetail(detail);
        // 120 of 300 ms stops the run at about 0.4, with list and detail both in view.
        clock->advance(120ms);
        return frame;
      },
      // The pane slides in only beside a wide list.
      looks, testing::grabSizes().first(1));
  const QStringList cards = testing::grabScreens(
      QStringLiteral("install-permission-card"),
      [] {
        auto* host = new QWidget;
        provideLocalizedTexts(host, detailPaneEnglish());
        auto* column = new QVBoxLayout(host);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(new InstallPermissionCard(
            platformInstallSettingAction(), [] {}, host, host));
        // The stretch takes the spare height, so the card keeps its own at the top.
        column->addStretch(1);
        return host;
      },
      looks);
  EXPECT_FALSE(panes.isEmpty());
  EXPECT_FALSE(cards.isEmpty());
}

}  // namespace
}  // namespace vexo::app::shell
