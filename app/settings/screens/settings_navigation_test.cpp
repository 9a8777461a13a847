/*
 * Drives the settings area through a router and a window over a fake core, and checks where an
 * opened location ends, which frame is drawn and where the back buttons lead. The navigation tests
 * build a SettingsWindow from the fixture's core and clock, open a location at a wide or compact
 * size and look up widgets on the top page by object name. A forward or a page's content may
 * arrive after the call that caused it, so they pump the event loop with runUntil or runPending
 * before reading the result. Separate tests cover the fade, language-dependent capitals and the
 * screenshots.
 */
#include "app/settings/screens/settings_navigation.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/settings/screens/about_screen.hpp"
#include "app/settings/screens/about_settings_page.hpp"
#include "app/settings/screens/settings_screens_test_support.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::settings {
namespace {

using app::testing::FakeCoreApi;
using app::testing::runUntil;
using testing_support::SettingsWindow;

// The two sizes stand for the two layouts: side list beside the section, or the list as a page of
// its own. grabRoute takes its screenshots at the same sizes.
const QSize kWide(1280, 720);
const QSize kCompact(360, 600);

// GoogleTest builds a new fixture for each test, so core and clock start fresh. They also outlive
// the windows, which are locals of the test bodies and take the core by reference.
class SettingsNavigationTest : public ::testing::Test {
 protected:
  FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

TEST_F(SettingsNavigationTest, AWideSettingsOpeningEndsOnGeneralAndItsBackLeavesTheArea) {
  SettingsWindow window(core, clock);
  window.open(kWide, "/");
  // Pushed over "/", so the back button has a page to return to; the next test covers the case
  // without one.
  auto pushed = window.router->push("/settings");
  ASSERT_TRUE(runUntil([&] { return window.router->currentLocation() == "/settings/general"; }));
  // In place of "/settings": below it the page it was opened from.
  const auto entries = window.router->entries();
  // Fatal, because entries[0] is read next. Two entries mean the forward replaced "/settings";
  // three would mean it was stacked on top.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].location, "/");
  auto* general = window.onTop<SettingsSideEntry>("settings-side-general");
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(general->selected());
  EXPECT_FALSE(window.onTop<SettingsSideEntry>("settings-side-about")->selected());
  auto* host = window.onTop<SettingsSectionHost>();
  ASSERT_NE(host, nullptr);
  // At this width the host draws the frame. In the compact test the same flag is false and the
  // page brings its own.
  EXPECT_TRUE(host->shell()->chrome());
  EXPECT_EQ(host->shell()->sideList()->width(), kSettingsSideListWidth);
  EXPECT_EQ(host->shell()->backButton()->toolTip(), "Back to tunnels");
  host->shell()->backButton()->click();
  EXPECT_EQ(window.router->currentLocation(), "/");
}

TEST_F(SettingsNavigationTest, OpenedAloneTheWideForwardGoesAndTheBackFallsBackHome) {
  SettingsWindow window(core, clock);
  window.open(kWide, "/settings");
  ASSERT_TRUE(runUntil([&] { return window.router->currentLocation() == "/settings/general"; }));
  // Still one entry after the forward, so there is nothing to pop and the click below has to take
  // the fallback to "/".
  EXPECT_EQ(window.router->entries().size(), 1u);
  window.onTop<SettingsSectionHost>()->shell()->backButton()->click();
  EXPECT_EQ(window.router->currentLocation(), "/");
}

TEST_F(SettingsNavigationTest, ACompactSectionOpenedDirectlyFramesItselfAndLeadsBackToTheList) {
  SettingsWindow window(core, clock);
  window.open(kCompact, "/settings/appearance");
  auto* page = window.onTop<SettingsSectionPage>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->titleLabel()->text(), "Appearance");
  // The host stands aside; the page's own frame has the app bar and no side list.
  EXPECT_FALSE(window.onTop<SettingsSectionHost>()->shell()->chrome());
  // Fatal, since the lines below go through this pointer. The page has a shell of its own here
  // because the host draws no chrome at compact width.
  ASSERT_NE(page->ownShell(), nullptr);
  EXPECT_TRUE(page->ownShell()->chrome());
  EXPECT_FALSE(page->ownShell()->sideList()->isVisible());
  EXPECT_EQ(page->ownShell()->backButton()->toolTip(), "Back to settings");
  EXPECT_EQ(page->titleLabel()->font().pixelSize(), 20);
  // With no page beneath, the compact back falls back to the list at "/settings", one level up,
  // and not to "/" as the wide one does.
  page->ownShell()->backButton()->click();
  app::testing::runPending();
  EXPECT_EQ(window.router->currentLocation(), "/settings");
  // Compact "/settings" is the list and stays.
  auto* screen = window.onTop<SettingsScreen>();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->compact());
  ASSERT_NE(screen->list(), nullptr);
  // Pumped once more to give a late forward the chance to run: at wide width "/settings" moves on
  // to general, so an unchanged location shows that the compact list stays.
  app::testing::runPending();
  EXPECT_EQ(window.router->currentLocation(), "/settings");
}

TEST_F(SettingsNavigationTest, TheCompactListPushesEachSectionAndItsBackPops) {
  SettingsWindow window(core, clock);
  window.open(kCompact, "/settings");
  struct Row {
    const char* key;
    const char* title;
    const char* subtitle;
    const char* location;
  };
  // The three rows share one window, so each pass has to end on "/settings" again or the next row
  // would not be found.
  for (const Row& row :
       {Row{"settings-list-row-1", "General", "Kill switch \u00b7 GeoIP \u00b7 diagnostics", "/settings/general"},
        Row{"settings-list-row-2", "Appearance", "Theme, accent color + language", "/settings/appearance"},
        Row{"settings-list-row-3", "About", "Version \u00b7 licenses \u00b7 author", "/settings/about"}}) {
    SCOPED_TRACE(row.key);
    auto* listRow = window.onTop<SettingsListRow>(row.key);
    ASSERT_NE(listRow, nullptr);
    EXPECT_EQ(listRow->findChild<QLabel*>("settings-list-title")->text(), row.title);
    EXPECT_EQ(listRow->findChild<QLabel*>("settings-list-subtitle")->text(), QString::fromUtf8(row.subtitle));
    EXPECT_EQ(listRow->findChild<QLabel*>("settings-list-icon")->width(), kSettingsListIconTile);
    listRow->click();
    // Two waits, because the location can change before the new page has its own shell, and the
    // back button lives in that shell.
    ASSERT_TRUE(runUntil([&] { return window.router->currentLocation() == row.location; }));
    // Pushed: the page's back pops to the list.
    ASSERT_TRUE(runUntil(
        [&] { return window.onTop<SettingsSectionPage>() && window.onTop<SettingsSectionPage>()->ownShell(); }));
    window.onTop<SettingsSectionPage>()->ownShell()->backButton()->click();
    ASSERT_TRUE(runUntil([&] { return window.router->currentLocation() == "/settings"; }));
  }
  // By now each pushed section has been popped and the list, opened directly, is the sole entry,
  // so its back goes to "/" by the fallback.
  auto* back = window.onTop<QAbstractButton>("settings-list-back");
  EXPECT_EQ(back->toolTip(), "Back to tunnels");
  back->click();
  EXPECT_EQ(window.router->currentLocation(), "/");
}

TEST_F(SettingsNavigationTest, SideEntriesSwitchInPlaceAndTheSelectedAndAdvancedOnesDoNothing) {
  SettingsWindow window(core, clock);
  window.open(kWide, "/");
  auto pushed = window.router->push("/settings/general");
  app::testing::runPending();
  // A click on the entry that is already selected: the location and the count of two entries below
  // must come out unchanged.
  window.onTop<SettingsSideEntry>("settings-side-general")->click();
  auto* advanced = window.onTop<SettingsSideEntry>("settings-side-advanced");
  // Disabled and without a route, so the click below has nowhere to lead.
  EXPECT_FALSE(advanced->isEnabled());
  EXPECT_FALSE(advanced->route().has_value());
  advanced->click();
  EXPECT_EQ(window.router->currentLocation(), "/settings/general");
  EXPECT_EQ(window.router->entries().size(), 2u);
  // Three states, three colours: tertiary for the disabled entry, primary for one that can be
  // chosen, accent for the selected one.
  EXPECT_EQ(advanced->labelColor(), shell::themeOf(advanced).colors.textTertiary);
  EXPECT_EQ(window.onTop<SettingsSideEntry>("settings-side-about")->labelColor(),
            shell::themeOf(advanced).colors.textPrimary);
  EXPECT_EQ(window.onTop<SettingsSideEntry>("settings-side-general")->labelColor(),
            shell::themeOf(advanced).colors.accentPalette.accent);
  EXPECT_EQ(advanced->height(), kSettingsSideEntryHeight);

  window.onTop<SettingsSideEntry>("settings-side-about")->click();
  app::testing::runPending();
  EXPECT_EQ(window.router->currentLocation(), "/settings/about");
  ASSERT_EQ(window.router->entries().size(), 2u) << "replaced, not stacked";
  EXPECT_TRUE(window.onTop<SettingsSideEntry>("settings-side-about")->selected());
  // The page is there before its content, so wait until about() is set before reading on.
  ASSERT_TRUE(runUntil([&] { return window.onTop<AboutSettingsPage>()->about() != nullptr; }));
  EXPECT_EQ(window.onTop<AboutSettingsPage>()->sectionPage()->titleLabel()->text(), "About");
}

TEST_F(SettingsNavigationTest, ASectionFadesInOverThreeHundredMillisecondsUnlessAnimationsAreOff) {
  EXPECT_EQ(settingsFadeDuration(false), std::chrono::milliseconds(300));
  EXPECT_EQ(settingsFadeDuration(true), std::chrono::milliseconds(0));
  for (bool off : {false, true}) {
    SCOPED_TRACE(off);
    SettingsWindow window(core, clock);
    window.root->resize(kWide);
    window.root->show();
    // The host goes straight into the root's layout, without the router. The layout reparents it,
    // so it is deleted with the window's root.
    auto* host = new SettingsSectionHost(SettingsSection::about, new QLabel("about"));
    // SettingsWindow turns UI effects off for the application when it is built, so the host is
    // told its setting directly, and before it is first shown.
    host->setAnimationsDisabled(off);
    window.root->layout()->addWidget(host);
    host->show();
    app::testing::runPending();
    if (off) {
      // Switched off means no fade object at all, not one with a duration of zero.
      EXPECT_EQ(host->fade(), nullptr);
    } else {
      ASSERT_NE(host->fade(), nullptr);
      EXPECT_EQ(host->fade()->duration(), 300);
    }
  }
  // The platform's switch for UI effects is what turns them off.
  const bool before = QApplication::isEffectEnabled(Qt::UI_General);
  QApplication::setEffectEnabled(Qt::UI_General, false);
  EXPECT_TRUE(platformDisablesAnimations());
  QApplication::setEffectEnabled(Qt::UI_General, true);
  EXPECT_FALSE(platformDisablesAnimations());
  // The flag belongs to the whole application, so the value found before these checks is put back
  // for the tests that follow.
  QApplication::setEffectEnabled(Qt::UI_General, before);
}

TEST_F(SettingsNavigationTest, CaptionsAreUpperCasedByTheUiLanguage) {
  struct Case {
    const char* language;
    const char* expected;
  };
  // The three i's of "wifi settings" get a dot in "tr" and "az" and none in "en" or "de". "tr-TR"
  // checks that a region after the language changes nothing.
  for (const Case c : {Case{"en", "WIFI SETTINGS"}, Case{"tr", "W\u0130F\u0130 SETT\u0130NGS"},
                       Case{"az", "W\u0130F\u0130 SETT\u0130NGS"}, Case{"tr-TR", "W\u0130F\u0130 SETT\u0130NGS"},
                       Case{"de", "WIFI SETTINGS"}}) {
    EXPECT_EQ(localeUpperCase("wifi settings", c.language), QString::fromUtf8(c.expected)) << c.language;
  }
  // The caption is given no language: it takes Turkish from the window it sits in, and keeps the
  // text as passed in sourceText().
  SettingsWindow turkish(core, clock, QLocale(QLocale::Turkish));
  auto* caption = new SettingsSectionCaption("wifi", turkish.root);
  caption->show();
  EXPECT_EQ(caption->text(), QString::fromUtf8("W\u0130F\u0130"));
  EXPECT_EQ(caption->sourceText(), "wifi");
}

// Only Turkish and Azerbaijani dot the capital of "i"; Turkmen, Uzbek and
// Kazakh, written with the same letters, capitalise it as "I".
TEST(SettingsCaptions, OnlyTurkishAndAzerbaijaniDotTheCapitalI) {
  struct Case {
    const char* language;
    const char* text;
    const char* expected;
  };
  for (const Case c :
       {Case{"tk", "gizlinlik we ýagdaý", "GIZLINLIK WE ÝAGDAÝ"}, Case{"tk-TM", "täze iň žurnal", "TÄZE IŇ ŽURNAL"},
        Case{"uz", "oʻrnatish sozlamalari", "OʻRNATISH SOZLAMALARI"}, Case{"kk", "баптаулар і ә", "БАПТАУЛАР І Ә"},
        Case{"tr", "gizlilik kapalı", "GİZLİLİK KAPALI"}, Case{"tr", "Gelişmiş", "GELİŞMİŞ"},
        Case{"az", "bildirişlər", "BİLDİRİŞLƏR"}}) {
    EXPECT_EQ(localeUpperCase(QString::fromUtf8(c.text), c.language), QString::fromUtf8(c.expected)) << c.language;
  }
}

TEST_F(SettingsNavigationTest, Screenshots) {
  const auto none = [](SettingsWindow&) {};
  // Four files: light and dark, each at two sizes. grabRoute lists a path only when saving worked,
  // so a failed save shows up as a smaller count.
  EXPECT_EQ(SettingsWindow::grabRoute<SettingsWindow>("settings-list", "/settings", core, clock, none).size(), 4);
  EXPECT_EQ(
      SettingsWindow::grabRoute<SettingsWindow>("settings-side-list", "/settings/about", core, clock, none).size(), 4);
}

}  // namespace
}  // namespace vexo::app::settings
