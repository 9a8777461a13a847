/*
 * Runs the entry page inside a real router and window, once wide and once compact. The fixture
 * registers the routes and records the page and the number of menus made; open() then sizes the
 * window and navigates. Because the jump comes only after a frame, the tests wait for the outcome
 * with runUntil() and do not check it straight after open().
 */
#include "app/diagnostics/cards/settings_entry_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics::cards {
namespace {

// "/settings" holds the entry page; "/settings/general" a named page.
class SettingsEntryPageTest : public ::testing::Test {
 protected:
  SettingsEntryPageTest() {
    testing::ensureQtApp();
    shell::RouterConfig config;
    config.routes.push_back(shell::RouteDef{QStringLiteral("/"), {}, {}, [](const shell::RouteState&) {
                                              return new QWidget;
                                            }, {}});
    config.routes.push_back(shell::RouteDef{QStringLiteral("/settings"), {}, {}, [this](const shell::RouteState&) {
                                              auto* page = new SettingsEntryPage([this] {
                                                // Counted in the factory itself, so a test can tell
                                                // a menu that was never built from one that was
                                                // built and then hidden.
                                                ++menusMade;
                                                auto* menu = new QLabel(QStringLiteral("menu"));
                                                menu->setObjectName(QStringLiteral("compact-menu"));
                                                return menu;
                                              });
                                              entry = page;
                                              return page;
                                            }, {}});
    config.routes.push_back(shell::RouteDef{QStringLiteral("/settings/general"), {}, {},
                                            [](const shell::RouteState&) {
                                              auto* general = new QWidget;
                                              general->setObjectName(QStringLiteral("general-page"));
                                              return general;
                                            }, {}});
    router = std::make_unique<shell::Router>(std::move(config));
    window.setLayout(new QVBoxLayout);
    // No margins: the router's view gets the whole window, so the size given to open() is the size
    // the page has to work with.
    window.layout()->setContentsMargins(0, 0, 0, 0);
    window.layout()->addWidget(router->view());
    // The page's callback asks shell::pageRouter() for its router and gives up without one, so the
    // wide test depends on this call.
    shell::setPageRouter(&window, router.get());
  }

  void open(QSize size) {
    // Sized before navigating: the page makes its first layout decision when shown, and a wide
    // case that started out compact would build a menu and break the count of 0.
    window.resize(size);
    window.show();
    router->go(QStringLiteral("/settings"));
    testing::runPending();
  }

  std::unique_ptr<shell::Router> router;
  QWidget window;
  QPointer<SettingsEntryPage> entry;
  int menusMade = 0;
};

TEST_F(SettingsEntryPageTest, AWideLayoutOpensTheGeneralSectionInItsPlaceAfterTheFirstFrame) {
  open(QSize(1280, 720));
  ASSERT_TRUE(testing::runUntil([&] { return router->currentLocation() == "/settings/general"; }));
  EXPECT_EQ(menusMade, 0);
  // In its place: nothing of "/settings" stays on the stack to go back to.
  for (const auto& e : router->entries()) EXPECT_NE(e.location, "/settings");
}

TEST_F(SettingsEntryPageTest, ACompactLayoutIsTheSettingsMenuAndStays) {
  open(QSize(360, 600));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(testing::runUntil([&] { return entry->menuPage() != nullptr; }));
  EXPECT_TRUE(entry->compact());
  EXPECT_EQ(entry->menuPage()->objectName(), "compact-menu");
  // Gives a jump queued by mistake the chance to run before the location is checked.
  testing::runPending();
  EXPECT_EQ(router->currentLocation(), "/settings");
  EXPECT_FALSE(entry->openedGeneral());
  EXPECT_EQ(menusMade, 1);
}

}  // namespace
}  // namespace vexo::app::diagnostics::cards
