#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/navigation.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

#include <QTest>
#include <QToolButton>

namespace vexo::app::tunnels::screens {
namespace {

TEST(NavDestinations, BarItemsInOrderWithTheCurrentOneSelected) {
  const auto items = navBarItems(QStringLiteral("/preset-catalog"));
  EXPECT_EQ(items[0], (NavBarItem{NavDestination::home, false}));
  EXPECT_EQ(items[1], (NavBarItem{NavDestination::routing, true}));
  EXPECT_EQ(items[2], (NavBarItem{NavDestination::logs, false}));
  EXPECT_EQ(items[3], (NavBarItem{NavDestination::settings, false}));
}

TEST(NavDestinations, RoutesLabelsAndTaps) {
  const std::unique_ptr<const texts::AppLocalizations> en(::vexo::app::testing::testCatalogue());
  struct Case {
    NavDestination destination;
    const char* route;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{{NavDestination::home, "/", "Start"},
                                         {NavDestination::routing, "/routing", "Routing"},
                                         {NavDestination::logs, "/logs", "Logs"},
                                         {NavDestination::settings, "/settings", "Settings"}}) {
    EXPECT_EQ(navRoute(c.destination), QString::fromUtf8(c.route));
    EXPECT_EQ(navLabel(*en, c.destination), QString::fromUtf8(c.label));
  }
  EXPECT_EQ(navTapTarget(NavDestination::settings, QStringLiteral("/settings")), std::nullopt);
  EXPECT_EQ(navTapTarget(NavDestination::settings, QStringLiteral("/settings/about")), QStringLiteral("/settings"));
  EXPECT_EQ(navTapTarget(NavDestination::home, QStringLiteral("/")), std::nullopt);
  EXPECT_EQ(navTapTarget(NavDestination::home, QStringLiteral("/tunnels")), QStringLiteral("/"));
}

TEST(TwoPaneLayout, BothPanesFrom700Pixels) {
  EXPECT_EQ(twoPaneLayout(699), (TwoPaneGeometry{false, 699, 0, 0, 0}));
  // 699 pixels beside the divider: 40 % for the list, the rest for the detail.
  EXPECT_EQ(twoPaneLayout(700), (TwoPaneGeometry{true, 279, 279, 280, 420}));
  EXPECT_EQ(twoPaneLayout(1280), (TwoPaneGeometry{true, 511, 511, 512, 768}));
  EXPECT_EQ(twoPaneLayout(-5), (TwoPaneGeometry{false, 0, 0, 0, 0}));
}

TEST(MainTabBarTest, ItemsSelectByLocationAndATapGoesOnlyElsewhere) {
  testing::ensureQtApp();
  shell::RouterConfig config;
  for (const char* path : {"/", "/routing", "/logs", "/settings", "/settings/about"})
    config.routes.push_back(
        shell::RouteDef{QString::fromLatin1(path), {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  config.initialLocation = QStringLiteral("/settings/about");
  shell::Router router(std::move(config));
  int changes = 0;
  router.addListener([&] { ++changes; });
  QWidget root;
  shell::provideLocalizedTexts(&root,
                               std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  shell::setPageRouter(&root, &router);
  auto* bar = new MainTabBar(&root);
  bar->refresh();
  EXPECT_GE(bar->minimumHeight(), MainTabBar::kMinHeight);
  auto* settings = bar->findChild<QToolButton*>(QStringLiteral("nav-settings"));
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->property("selected").toBool());
  EXPECT_FALSE(bar->findChild<QToolButton*>(QStringLiteral("nav-home"))->property("selected").toBool());
  EXPECT_TRUE(settings->text().endsWith(QStringLiteral("Settings")));
  EXPECT_TRUE(bar->findChild<QToolButton*>(QStringLiteral("nav-home"))->text().endsWith(QStringLiteral("Start")));

  QTest::mouseClick(settings, Qt::LeftButton);
  EXPECT_EQ(router.currentLocation(), QStringLiteral("/settings"));
  const int after = changes;
  QTest::mouseClick(settings, Qt::LeftButton);
  EXPECT_EQ(changes, after);
  EXPECT_EQ(router.currentLocation(), QStringLiteral("/settings"));
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
