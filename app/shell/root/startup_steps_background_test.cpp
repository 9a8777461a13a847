#include "app/shell/root/startup_steps_background.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/live_views.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/root/startup_step_test_support.hpp"
#include "app/testing/manual_clock.hpp"

namespace vexo::app::shell {
namespace {

class StartupBackgroundSteps : public testing_support::StartupStepTest {
 protected:
  StartupBackgroundSteps() {
    context.background_clock = clock;
    context.lifecycle = std::make_shared<AppLifecycle>();
    context.subscription_scheduler = std::make_shared<imports::SubscriptionRefreshScheduler>(
        [this](std::optional<std::string>) {
          ++refreshes;
          return settledFuture();
        },
        [] { return std::nullopt; }, [] { return settledFuture(); },
        [this] {
          ++afterResume;
          return settledFuture();
        },
        [](const std::string&) {}, clock);
  }
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  int refreshes = 0;
  int afterResume = 0;
};

TEST_F(StartupBackgroundSteps, EveryResumeRefreshesTheSubscriptionsAndTheLiveViewsFollowTheWindow) {
  run(&startup_background::liveViewRegistryStep);
  run(&startup_background::lifecycleListenerStep);
  ASSERT_TRUE(context.live_views);
  EXPECT_EQ(context.providers.share<LiveViewRegistry>(), context.live_views);
  QWidget page;
  attachScope(&page, &context.providers);
  auto* marker = new LiveViewMarker(&page);
  marker->setLive(true);

  // Nothing before the first frame.
  context.lifecycle->setState(Qt::ApplicationInactive);
  context.lifecycle->setState(Qt::ApplicationActive);
  app::testing::runPending();
  EXPECT_EQ(refreshes, 0);

  startup_background::startBackgroundServices(context);
  startup_background::startBackgroundServices(context);
  ASSERT_TRUE(app::testing::runUntil([&] { return refreshes == 1; }));  // "startup", once
  EXPECT_TRUE(context.live_views->anyLiveView());

  for (int resume = 1; resume <= 2; ++resume) {
    context.lifecycle->setState(Qt::ApplicationHidden);  // to the tray
    EXPECT_FALSE(context.live_views->anyLiveView());
    context.lifecycle->setState(Qt::ApplicationActive);
    EXPECT_TRUE(context.live_views->anyLiveView());
    ASSERT_TRUE(app::testing::runUntil([&] { return refreshes == 1 + resume && afterResume == resume; })) << resume;
  }
}

}  // namespace
}  // namespace vexo::app::shell
