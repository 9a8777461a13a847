/*
 * Tests the general settings page against a fake core and cache calls whose results each test
 * releases by hand. A host builds the page on first use, and its two promise lists hold the
 * refresh and clean calls the page has started; a test fulfils or fails a promise, then runs the
 * loop until the page has taken the result. Other tests lay the page out or grab it under light
 * and dark looks and check section order, row geometry and mirroring. The last one checks a single
 * tile in both layout directions, without the page.
 */
#include "app/settings/general_settings_page.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "app/bridge/future.hpp"
#include "app/settings/kill_switch_settings.hpp"
#include "app/settings/settings_test_support.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"

namespace vexo::app::settings {
namespace {

using app::testing::FakeCoreApi;
using app::testing::runUntil;

// The page over cache calls the test answers when it likes.
class GeneralPageHost : public testing_support::SettingsHost {
 public:
  GeneralPageHost(FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock,
                  QLocale locale = ::vexo::app::testing::testLocale())
      : SettingsHost(core, std::move(clock), locale) {
    // The actions go into the scope before page() builds the page, so the page can find them
    // there. Both lambdas capture this host, which must therefore outlive their use.
    auto actions = std::make_shared<GeoCacheActions>();
    actions->refreshAll = [this] { return call(refreshes); };
    actions->cleanUnused = [this] { return call(cleans); };
    scope.provide(actions);
  }
  GeneralSettingsPage* page() {
    // Built on the first call, so a test can still set the model or the theme beforehand. The
    // pointer is not cleared when a test deletes the page, so page() must not be called after
    // that.
    if (!page_) {
      auto* column = new QVBoxLayout(root);
      column->setContentsMargins(0, 0, 0, 0);
      page_ = new GeneralSettingsPage(root, log());
      column->addWidget(page_);
    }
    return page_;
  }
  QString message() const {
    // A missing label reads as an empty string, which lets a test poll for the message before
    // there is one.
    auto* label = find<QLabel>("geo-cache-message");
    return label ? label->text() : QString();
  }

  // One promise per started call, in call order, so the size also tells how often the page reached
  // the action.
  std::vector<bridge::Promise<std::uint64_t>> refreshes;
  std::vector<bridge::Promise<std::uint64_t>> cleans;

 private:
  // The promise stays in the list and only its future goes to the page: the call is pending until
  // the test sets a value or an error.
  static bridge::Future<std::uint64_t> call(std::vector<bridge::Promise<std::uint64_t>>& calls) {
    calls.emplace_back();
    return calls.back().future();
  }
  GeneralSettingsPage* page_ = nullptr;
};

class GeneralSettingsPageTest : public ::testing::Test {
 protected:
  // The hosts hold on to this core by reference; as a fixture member it outlives them, since they
  // are locals of the test bodies.
  FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

TEST_F(GeneralSettingsPageTest, TheSectionsStandInTheirOrderInEveryLanguage) {
  GeneralPageHost english(core, clock);
  EXPECT_EQ(
      english.page()->sectionTitles(),
      (QStringList{"Connection", "System proxy", "LAN proxy", "Zavira detail", "DNS", "Network check", "Kill Switch",
                   "GeoIP database", QString::fromUtf8("Storage \u00b7 geo cache"), "Diagnostics"}));
  GeneralPageHost russian(core, clock, QLocale(QLocale::Russian));
  // For Russian only the parts that need no translation are compared: the number of sections, and
  // "DNS", which reads the same at index 4.
  const QStringList titles = russian.page()->sectionTitles();
  ASSERT_EQ(titles.size(), 10);
  EXPECT_EQ(titles[4], "DNS");
  for (auto* host : {&english, &russian}) {
    GeneralSettingsPage* page = host->page();
    ASSERT_NE(page->killSwitchSection(), nullptr);
    // The kill switch is the 7th section, the LAN proxy slot the 3rd.
    EXPECT_TRUE(host->find<QWidget>("general-section-7")->isAncestorOf(page->killSwitchSection()));
    // The object names count from 1 and the title list from 0: section 3 is titles[2], "LAN
    // proxy", and section 6 is titles[5], "Network check".
    EXPECT_TRUE(
        host->find<QWidget>("general-section-3")->isAncestorOf(page->slot(GeneralSettingsPage::Slot::lanProxy)));
    EXPECT_TRUE(
        host->find<QWidget>("general-section-6")->isAncestorOf(page->slot(GeneralSettingsPage::Slot::networkCheck)));
    EXPECT_NE(host->find<QWidget>("dns-settings-section"), nullptr);
  }
}

TEST_F(GeneralSettingsPageTest, ARefreshRunsOnceUntilItsResultArrives) {
  GeneralPageHost host(core, clock);
  host.page()->refreshGeoFiles();
  auto* busy = host.find<QWidget>("geo-cache-refresh-busy");
  ASSERT_NE(busy, nullptr);
  // Nothing has set the promise yet, so the refresh is still running. It locks its own row only; a
  // clean may start meanwhile.
  EXPECT_FALSE(host.find<QPushButton>("geo-cache-refresh")->isEnabled());
  EXPECT_TRUE(host.find<QPushButton>("geo-cache-clean")->isEnabled());
  // Both ways to a second refresh are tried, the disabled button and the direct call. Neither may
  // add a promise to the list.
  host.find<QPushButton>("geo-cache-refresh")->click();
  host.page()->refreshGeoFiles();
  EXPECT_EQ(host.refreshes.size(), 1u);
  host.refreshes[0].set_value(12);
  ASSERT_TRUE(runUntil([&] { return !host.page()->refreshRunning(); }));
  EXPECT_EQ(host.message(), "Refreshed 12 geo files.");
  EXPECT_EQ(host.find<QWidget>("geo-cache-refresh-busy"), nullptr);
  EXPECT_TRUE(host.find<QPushButton>("geo-cache-refresh")->isEnabled());
}

// The cache rows are list rows under the theme: tall enough for their title
// and subtitle, and not filled with the accent like an action button.
TEST_F(GeneralSettingsPageTest, TheCacheRowsShowTheirTextsUnderEitherTheme) {
  for (const bool dark : {false, true}) {
    GeneralPageHost host(core, clock);
    const shell::AppTheme theme = dark ? shell::darkAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {})
                                       : shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {});
    // The theme is on the root before the page is built, so the rows are created under it.
    shell::installTheme(host.root, theme);
    host.page();
    // Showing the root gives the rows their real geometry, and this attribute keeps the window off
    // the screen. The pending events must run before anything is measured.
    host.root->setAttribute(Qt::WA_DontShowOnScreen);
    host.root->resize(1280, 800);
    host.root->show();
    app::testing::runPending();
    for (const QString& key : {QStringLiteral("geo-cache-refresh"), QStringLiteral("geo-cache-clean")}) {
      SCOPED_TRACE(key.toStdString());
      auto* row = host.find<QPushButton>(key);
      ASSERT_NE(row, nullptr);
      const QList<QLabel*> labels = row->findChildren<QLabel*>();
      ASSERT_GE(labels.size(), 3);
      for (QLabel* label : labels) {
        if (label->text().size() < 2) continue;  // the glyph and the chevron
        EXPECT_TRUE(row->rect().contains(label->geometry())) << label->text().toStdString();
        // A label can lie inside its row and still be squeezed flat, so its height is held against
        // one line of its own font.
        EXPECT_GE(label->height(), label->fontMetrics().height()) << label->text().toStdString();
      }
      const QImage image = row->grab().toImage();
      // A row filled like an action button would have the accent at its centre, so one pixel there
      // is enough.
      const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
      EXPECT_NE(middle.rgb(), theme.colors.accentPalette.accent.rgb());
    }
  }
}

TEST_F(GeneralSettingsPageTest, ACleanClearsTheEarlierLineAndCountsOneFileInTheSingular) {
  GeneralPageHost host(core, clock);
  host.page()->refreshGeoFiles();
  host.refreshes[0].set_value(3);
  ASSERT_TRUE(runUntil([&] { return !host.message().isEmpty(); }));
  host.page()->cleanGeoFiles();
  // The clean is still pending here, which shows that the earlier line goes when a clean starts
  // and not when it ends.
  EXPECT_EQ(host.page()->cacheMessage(), QString());
  EXPECT_EQ(host.find<QLabel>("geo-cache-message"), nullptr);
  host.cleans[0].set_value(1);
  ASSERT_TRUE(runUntil([&] { return !host.page()->cleanRunning(); }));
  EXPECT_EQ(host.message(), "Cleaned 1 unused file.");
}

TEST_F(GeneralSettingsPageTest, AFailedCallShowsItsTextAndClearsTheFlag) {
  struct Case {
    bool refresh;
    const char* expected;
  };
  for (const Case c : {Case{true, "Refresh failed: "}, Case{false, "Clean failed: "}}) {
    GeneralPageHost host(core, clock);
    c.refresh ? host.page()->refreshGeoFiles() : host.page()->cleanGeoFiles();
    auto& calls = c.refresh ? host.refreshes : host.cleans;
    ASSERT_EQ(calls.size(), 1u);
    // The error text carries an address with a query value. The message must keep the readable
    // part, "disk full", and leave that value out.
    calls[0].set_error(std::make_exception_ptr(std::runtime_error("disk full at https://geo.example/x?k=t0ken")));
    // Waiting for both flags serves either case, because the flag of the call that was not started
    // is already false.
    ASSERT_TRUE(runUntil([&] { return !host.page()->refreshRunning() && !host.page()->cleanRunning(); }));
    EXPECT_TRUE(host.message().startsWith(c.expected)) << host.message().toStdString();
    EXPECT_TRUE(host.message().contains("disk full"));
    EXPECT_FALSE(host.message().contains("t0ken")) << host.message().toStdString();
  }
}

TEST_F(GeneralSettingsPageTest, AResultAfterThePageWentIsDropped) {
  auto host = std::make_unique<GeneralPageHost>(core, clock);
  host->page()->refreshGeoFiles();
  // The promise is taken out of the host and fulfilled after the page is deleted, so the result
  // arrives with no page to show it.
  auto pending = std::move(host->refreshes);
  delete host->page();
  pending[0].set_value(5);
  app::testing::runPending();
  // No page is left to compare; getting here without a crash is the result.
  SUCCEED();
}

// The page as its screenshots show it, its host kept until the test ends.
std::function<QWidget*()> screenshotPage(FakeCoreApi& core, const std::shared_ptr<app::testing::ManualClock>& clock,
                                         std::vector<std::unique_ptr<GeneralPageHost>>& hosts,
                                         const QLocale& locale = ::vexo::app::testing::testLocale()) {
  // The core and the host list are captured by reference and must outlive the factory. The clock
  // and the locale are copied, because the locale argument can be a temporary of the caller.
  return [&core, clock, &hosts, locale]() -> QWidget* {
    hosts.push_back(std::make_unique<GeneralPageHost>(core, clock, locale));
    GeneralPageHost& one = *hosts.back();
    // Set before the page is built, so its first build already has the LAN choice and the detected
    // network.
    one.state->killSwitchEnabled = true;
    one.state->allowLanMode = bridge::AllowLanMode::auto_;
    one.state->networkProfile = bridge::NetworkProfile::private_;
    one.page();
    return one.release();
  };
}

TEST_F(GeneralSettingsPageTest, ScreenshotsOfThePage) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(1280, 800), QSize(640, 900)};
  std::vector<std::unique_ptr<GeneralPageHost>> hosts;
  const QStringList files = testing::grabScreens("general-settings-page", screenshotPage(core, clock, hosts), looks,
                                                 sizes);
  // Two looks at two sizes make four files; the Arabic test takes the same looks at one size and
  // gets two.
  EXPECT_EQ(files.size(), 4);
}

// In Arabic the page is mirrored, in the light look and the dark one.
TEST_F(GeneralSettingsPageTest, TheArabicPageIsMirrored) {
  std::vector<testing::GrabLook> looks;
  std::vector<Qt::LayoutDirection> directions;
  // Each look is wrapped: its own apply runs first, then the page's direction is recorded. The
  // copy of apply is needed because the list this loop walks is gone when the grabs run.
  for (const testing::GrabLook& look : shell::themeGrabLooks())
    looks.push_back({look.name, [&, apply = look.apply](QWidget* root) {
                       apply(root);
                       directions.push_back(root->findChild<GeneralSettingsPage*>()->layoutDirection());
                     }});
  std::vector<std::unique_ptr<GeneralPageHost>> hosts;
  const std::array sizes{QSize(480, 800)};
  const QStringList files = testing::grabScreensIn(
      "ar", "general-settings-page", screenshotPage(core, clock, hosts, QLocale(QStringLiteral("ar"))), looks, sizes);
  EXPECT_EQ(files.size(), 2);
  EXPECT_EQ(directions, (std::vector<Qt::LayoutDirection>(2, Qt::RightToLeft)));
}

// A tile mirrors in a right-to-left UI: its leading icon stands right of its
// title; a monospace subtitle (a value) keeps its left-to-right order.
TEST(SettingsTileDirection, TheLeadingIconStandsRightOfTheTitleRightToLeft) {
  // This test has no fixture or host, and a widget cannot be created before the application object
  // exists.
  app::testing::ensureQtApp();
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    QGuiApplication::setLayoutDirection(direction);
    SettingsTile tile({.icon = QString::fromUtf8("\u23FB"),
                       .title = QStringLiteral("Title"),
                       .subtitle = QStringLiteral("127.0.0.1:7890"),
                       .subtitleMono = true,
                       .onTap = [] {}});
    tile.setAttribute(Qt::WA_DontShowOnScreen);
    tile.resize(400, 60);
    tile.show();
    app::testing::runPending();
    // Positions are read before the direction is put back, since that change would lay the tile
    // out again.
    const int icon = tile.findChild<QWidget*>(QStringLiteral("settings-tile-icon"))->x();
    const int title = tile.titleLabel()->x();
    // The direction belongs to the whole application; left as it was, it would mirror the widgets
    // of later tests.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    // One comparison covers both passes: icon > title must be false left to right and true right
    // to left.
    EXPECT_EQ(direction == Qt::RightToLeft, icon > title) << "icon at " << icon << ", title at " << title;
    EXPECT_EQ(tile.subtitleLabel()->layoutDirection(), Qt::LeftToRight);
  }
}

}  // namespace
}  // namespace vexo::app::settings
