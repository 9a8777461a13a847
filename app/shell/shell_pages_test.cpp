// The splash-route test, the real-page test of the app-wide hosts, and the
// back rule and layout switch of the secondary-page frame.

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "app/shell/route_table.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

TEST(ShellPages, IsSplashRouteByMatch) {
  testing::ensureQtApp();
  const auto router = buildRouter();
  struct Case {
    const char* location;
    // "/splash?x=1" still counts as the splash because a plain match is judged by its matched
    // location, which leaves the query out.
    bool splash;
  } cases[] = {{"/splash", true}, {"/", false}, {"/logs", false}, {"/splash?x=1", true}, {"/tunnels", false}};
  for (const auto& c : cases) {
    const MatchResult result = router->match(c.location);
    ASSERT_FALSE(result.matches.empty()) << c.location;
    EXPECT_EQ(isSplashRoute(result.matches.back()), c.splash) << c.location;
  }
  // An error page has no route: its whole location counts.
  RouteMatch error;
  error.state.location = "/splash";
  // The two locations differ on purpose: with the route left null only the whole location may
  // decide, so this value must have no effect.
  error.state.matchedLocation = "/nothing";
  EXPECT_TRUE(isSplashRoute(error));
  error.state.location = "/nope";
  EXPECT_FALSE(isSplashRoute(error));
}

TEST(ShellPages, RealPageAloneOnlyWithoutSplashErrorOrStack) {
  testing::ensureQtApp();
  const auto router = buildRouter();
  // A new router starts on the splash, so the tests below need the move to "/" first.
  EXPECT_TRUE(isSplashRoute(*router));
  EXPECT_FALSE(showsRealPageAlone(*router)) << "the splash";
  router->go("/");
  EXPECT_TRUE(showsRealPageAlone(*router));
  // The dialog makes the router able to pop, which alone turns the answer to false; the page below
  // it is still "/".
  auto dialog = router->showDialog(new QLabel("dialog"));
  EXPECT_FALSE(showsRealPageAlone(*router)) << "a dialog above";
  router->pop();
  EXPECT_TRUE(showsRealPageAlone(*router));
  router->go("/no/such/place");
  EXPECT_FALSE(showsRealPageAlone(*router)) << "the error page";
}

TEST(ShellPages, SubPageBackTarget) {
  struct Case {
    bool canPop;
    const char* location;
    // The last row has both reasons at once: something to pop, and the page is "/".
    std::optional<QString> target;
  } cases[] = {{true, "/logs", std::nullopt},
               {false, "/", std::nullopt},
               {false, "/logs", QString("/")},
               {false, "/settings/general", QString("/")},
               {true, "/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(subPageBackTarget(c.canPop, c.location), c.target) << c.location;
}

TEST(ShellPages, SubPageFrameIsCompactBelow700) {
  testing::ensureQtApp();
  struct Case {
    QSize size;
    // 699 wide is compact although landscape, 700 is the first wide width, and 800x900 is compact
    // because it is portrait.
    bool compact;
  } cases[] = {{{699, 500}, true}, {{700, 500}, false}, {{800, 900}, true}};
  for (const auto& c : cases) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QWidget;
    bar->setObjectName("compactNavigationBar");
    auto* frame = new SubPageFrame(new QLabel("child"), bar);
    column->addWidget(frame);
    window.resize(c.size);
    window.show();
    // The frame decides in its show and resize events, so these must have run before the flag is
    // read.
    testing::runPending();
    EXPECT_EQ(frame->compact(), c.compact) << c.size.width() << "x" << c.size.height();
    ASSERT_EQ(frame->findChild<QWidget*>("compactNavigationBar"), bar);
    EXPECT_EQ(bar->isVisible(), c.compact);
    EXPECT_TRUE(frame->child()->isVisible());
    // In the wide case the handler returns before it looks for a router; in the compact ones the
    // walk up the parents finds none.
    EXPECT_FALSE(frame->handleBack()) << "no router: nothing to do";
  }
}

}  // namespace
}  // namespace vexo::app::shell
