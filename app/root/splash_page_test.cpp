/*
 * Checks the look of the splash page: its background pixel, the sizes, fonts and texts of its
 * parts and the gaps between them, and then writes screenshots for the theme looks. Both tests
 * reset the process-wide first-show flag before they build a page, so that the result does not
 * depend on which test ran earlier.
 */
#include "app/root/splash_page.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLocale>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

std::shared_ptr<const texts::AppLocalizations> splashEnglish() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

TEST(SplashLook, DarkGroundMarkAndTheTwoColouredTitleOverTheCaption) {
  testing::ensureQtApp();
  SplashPage::resetShownOnce();
  QWidget root;
  provideLocalizedTexts(&root, splashEnglish());
  root.resize(480, 800);
  auto* page = new SplashPage(&root);
  page->resize(480, 800);
  root.show();
  // The geometry checks below need a page that has been shown and laid out.
  ASSERT_TRUE(testing::runUntil([&] { return page->isVisible(); }));

  const QImage shot = page->grab().toImage();
  // A point near the corner lies outside the centred column, so it shows the bare background. The
  // title block starts at opacity 0, which is why its parts are checked through the labels and not
  // through pixels.
  EXPECT_EQ(shot.pixelColor(4, 4), QColor(14, 17, 24));
  auto* mark = page->findChild<QWidget*>("appMark");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->size(), QSize(96, 96));
  auto* title = page->findChild<QLabel*>("brandWordMark");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->font().pixelSize(), 28);
  EXPECT_EQ(title->font().weight(), QFont::Bold);
  // The spacing is -0.02 of the 28 px font size; -0.56 falls between -36/64 and -35/64, so either
  // rounding passes.
  EXPECT_NEAR(title->font().letterSpacing(), -0.56, 1.0 / 64);  // Qt keeps 1/64 px steps
  const QString markup = title->text();
  EXPECT_TRUE(markup.contains(">Vexo<") && markup.contains("> Zavira<")) << markup.toStdString();
  auto* caption = page->findChild<QLabel*>("brandCaption");
  EXPECT_EQ(caption->text(), "PROXY CLIENT");
  // At 96 dpi, 12 px are 12 * 72 / 96 = 9 points.
  EXPECT_NEAR(caption->font().pointSizeF(), 9.0, 0.01);  // 12 px
  // The caption stands 6 px under the word mark.
  EXPECT_EQ(caption->geometry().top() - title->geometry().bottom() - 1, 6);
  // The mark sits above the wordmark with the 22 px gap between them.
  const QWidget* block = page->findChild<QWidget*>("splashFade");
  // QRect::bottom() is the last row inside the rectangle, hence the -1. The layout adds its own
  // spacing to the fixed gap, so a spacing of 6 would make 28 px.
  EXPECT_EQ(block->geometry().top() - mark->geometry().bottom() - 1, 22 + page->layout()->spacing());
}

TEST(SplashLook, Screenshots) {
  testing::ensureQtApp();
  const auto looks = themeGrabLooks();
  const QStringList written = testing::grabScreens(
      QStringLiteral("splash"),
      [] {
        // Reset inside the builder, so a page made for another look is a first splash too.
        SplashPage::resetShownOnce();
        auto* host = new QWidget;
        provideLocalizedTexts(host, splashEnglish());
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new SplashPage(host);
        layout->addWidget(page);
        // The end of the intro: the wordmark fully shown.
        for (auto* effect : page->findChildren<QGraphicsOpacityEffect*>()) effect->setOpacity(1.0);
        return host;
      },
      looks);
  EXPECT_FALSE(written.isEmpty());
}

}  // namespace
}  // namespace vexo::app::shell
