/*
 * Checks how AppLifecycle combines window visibility with application states, and when
 * LiveViewRegistry reports a live view. The lifecycle tests feed states in by hand; the registry
 * tests place markers below a root widget that carries the provider scope. The router test waits
 * for each transition to end before it asks.
 */
#include "app/shell/live_views.hpp"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/shell/app_lifecycle.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

TEST(AppLifecycleTest, TheWindowInTheTrayIsHiddenWhateverQtSaysAndItsReturnIsOneResume) {
  testing::ensureQtApp();
  QWidget window;
  window.show();
  AppLifecycle lifecycle;
  lifecycle.follow(&window);
  // The spies start after follow(), so the counts below cover only the later steps.
  QSignalSpy resumes(&lifecycle, &AppLifecycle::resumed);
  QSignalSpy changes(&lifecycle, &AppLifecycle::changed);
  EXPECT_EQ(lifecycle.state(), Qt::ApplicationActive);

  window.hide();
  EXPECT_EQ(lifecycle.state(), Qt::ApplicationHidden);
  EXPECT_FALSE(lifecycle.visible());
  // Focus coming and going while the window is in the tray is no return.
  lifecycle.onApplicationState(Qt::ApplicationActive);
  // The hidden window outweighs the active state just reported.
  EXPECT_EQ(lifecycle.state(), Qt::ApplicationHidden);

  window.show();
  EXPECT_EQ(lifecycle.state(), Qt::ApplicationActive);
  lifecycle.onApplicationState(Qt::ApplicationActive);  // Qt's own focus report after the show
  EXPECT_EQ(resumes.count(), 1);
  // One change for the hide and one for the show; the repeated active report adds neither a change
  // nor a resume.
  EXPECT_EQ(changes.count(), 2);

  lifecycle.onApplicationState(Qt::ApplicationInactive);  // another program took the focus
  EXPECT_TRUE(lifecycle.visible());
  lifecycle.onApplicationState(Qt::ApplicationActive);
  // Inactive still counted as visible, yet coming back from it is a resume: the one from the show
  // plus this one makes 2.
  EXPECT_EQ(resumes.count(), 2);
}

TEST(AppLifecycleTest, AWindowNotShownYetStartsHidden) {
  testing::ensureQtApp();
  QWidget window;
  AppLifecycle lifecycle;
  lifecycle.follow(&window);
  EXPECT_EQ(lifecycle.state(), Qt::ApplicationHidden);
}

// The root is declared last and so destroyed first: markers below it go while the registry and the
// scope still exist.
class LiveViewsTest : public ::testing::Test {
 protected:
  LiveViewsTest() {
    testing::ensureQtApp();
    scope.provide(registry);
    attachScope(&root, &scope);
  }
  ProviderScope scope;
  std::shared_ptr<LiveViewRegistry> registry = std::make_shared<LiveViewRegistry>(true);
  QWidget root;
};

TEST_F(LiveViewsTest, ALiveViewCountsOnlyWhileTheAppIsVisible) {
  auto* marker = new LiveViewMarker(&root);
  // A new marker is not live, so it has not joined although the registry is within reach.
  EXPECT_FALSE(registry->anyLiveView());
  marker->setLive(true);
  EXPECT_TRUE(registry->anyLiveView());
  // The marker stays registered in the background; only the answer changes, which is why coming
  // back needs no new setLive().
  registry->setAppVisible(false);  // to the background
  EXPECT_FALSE(registry->anyLiveView());
  registry->setAppVisible(true);  // back
  EXPECT_TRUE(registry->anyLiveView());
  marker->setLive(false);
  EXPECT_FALSE(registry->anyLiveView());
  // Switching off takes the marker out of the set, it is not merely passed over.
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(LiveViewsTest, AMarkerLeavesWhenItGoesAndFindsTheRegistryWhenPlacedLater) {
  auto* loose = new LiveViewMarker;
  // Without a parent there is no registry to join, but the flag is kept, and setParent() below
  // then joins with it.
  loose->setLive(true);
  EXPECT_EQ(loose->registry(), nullptr);
  loose->setParent(&root);
  EXPECT_TRUE(registry->contains(loose));
  delete loose;
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_FALSE(registry->anyLiveView());
}

TEST_F(LiveViewsTest, AMarkerOnAPageBelowTheTopOneIsNoLiveView) {
  RouterConfig config;
  // Goes null if the page is destroyed, which the ASSERT_TRUE below would catch.
  QPointer<LiveViewMarker> marker;
  config.routes.push_back(RouteDef{"/", {}, {}, [&marker](const RouteState&) {
                                     auto* page = new QWidget;
                                     marker = new LiveViewMarker(page);
                                     // The page has no parent yet, so the marker cannot join here;
                                     // it does so from a later event, once the page is in the
                                     // tree.
                                     marker->setLive(true);
                                     return page;
                                   }});
  config.routes.push_back(RouteDef{"/other", {}, {}, [](const RouteState&) { return new QWidget; }});
  Router router(std::move(config));
  router.view()->setParent(&root);
  root.show();
  router.go("/");
  testing::runUntil([&] { return !router.transitionRunning(); });
  ASSERT_TRUE(marker);
  EXPECT_TRUE(registry->anyLiveView());
  auto pushed = router.push("/other");
  testing::runUntil([&] { return !router.transitionRunning(); });
  // The pushed page is now the last entry and no ancestor of the marker, so the answer turns false
  // though setLive() was not called.
  EXPECT_FALSE(registry->anyLiveView());
  router.pop();
  testing::runUntil([&] { return !router.transitionRunning(); });
  EXPECT_TRUE(registry->anyLiveView());
}

}  // namespace
}  // namespace vexo::app::shell
