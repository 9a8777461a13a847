/*
 * Runs the background start-up steps on a scriptable core and checks what they set off.
 * Subscription refreshes are counted through the scheduler's callbacks, while live views follow
 * states set by hand on the lifecycle. The exit step is checked on the process-wide bridge, before
 * and after its context goes. For the corporate launch, a connection asking for a sign-in is the
 * sign that it was switched on, and the hold shows which were kept back.
 */
#include "app/root/startup_steps_background.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <set>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/region_flag.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/live_views.hpp"
#include "app/shell/model_support.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/testing/manual_clock.hpp"

namespace vexo::app::shell {
namespace {

// Puts a lifecycle and a scheduler into the context before any step runs; liveViewRegistryStep
// keeps that lifecycle, so the state of the test platform plays no part.
class StartupBackgroundSteps : public testing_support::StartupStepTest {
 protected:
  StartupBackgroundSteps() {
    context.background_clock = clock;
    context.lifecycle = std::make_shared<AppLifecycle>();
    // Real refreshes are replaced by counters: the first callback counts refreshes, the one before
    // the log callback counts what follows a resume.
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
  // Default member initialisers run before the constructor's body, so the clock already exists
  // when the context and the scheduler take it.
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
  // The scope is attached before the marker is made, so the marker can find the registry through
  // its page.
  attachScope(&page, &context.providers);
  auto* marker = new LiveViewMarker(&page);
  marker->setLive(true);

  // Nothing before the first frame.
  context.lifecycle->setState(Qt::ApplicationInactive);
  // The listener is already connected, so this reaches the scheduler, but the scheduler has not
  // been started and must not refresh yet.
  context.lifecycle->setState(Qt::ApplicationActive);
  app::testing::runPending();
  EXPECT_EQ(refreshes, 0);

  startup_background::startBackgroundServices(context);
  // The second call stands for a second first frame; had it started the scheduler again, the count
  // below could pass 1.
  startup_background::startBackgroundServices(context);
  ASSERT_TRUE(app::testing::runUntil([&] { return refreshes == 1; }));  // "startup", once
  EXPECT_TRUE(context.live_views->anyLiveView());

  for (int resume = 1; resume <= 2; ++resume) {
    context.lifecycle->setState(Qt::ApplicationHidden);  // to the tray
    EXPECT_FALSE(context.live_views->anyLiveView());
    context.lifecycle->setState(Qt::ApplicationActive);
    EXPECT_TRUE(context.live_views->anyLiveView());
    // The start-up refresh is the 1 in the sum: after the first resume the counters must be 2 and
    // 1, after the second 3 and 2.
    ASSERT_TRUE(app::testing::runUntil([&] { return refreshes == 1 + resume && afterResume == resume; })) << resume;
  }
}

// The exit's step on the process's bridge goes with its context: a context
// gone before the quit leaves no step for the quit to run on what is gone.
TEST_F(StartupBackgroundSteps, TheExitStepOnTheBridgeGoesWithItsContext) {
  // One bridge serves the whole process, so a step left behind here would still be there for the
  // tests that follow.
  auto& bridge = bridge::CoreBridge::instance();
  {
    StartupContext gone;
    gone.api = &core.api();
    // This context has no app state, controller or scheduler, so the services are skipped one by
    // one and the exit step is what remains to be set.
    startup_background::startBackgroundServices(gone);
    EXPECT_TRUE(bridge.hasQuitStep());
    // Lets queued work run while the context still exists.
    app::testing::runPending();
  }
  EXPECT_FALSE(bridge.hasQuitStep());
  // The quit of the Qt loop then passes with nothing left to run.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  // The timer queued above ends this loop as soon as it starts, which takes the bridge through a
  // real quit.
  QCoreApplication::exec();
  EXPECT_FALSE(bridge.hasQuitStep());
}

// Three saved corporate connections: c1 and c2 connect by themselves, c3
// does not; none has a saved password, so a switch-on asks for a sign-in.
class StartupCorporateAtLaunch : public testing_support::StartupStepTest {
 protected:
  StartupCorporateAtLaunch()
      : starter(core.api(), tunnels::makeDnsContextHooks(core.api())),
        controller(std::make_shared<tunnels::ActiveZaviraController>(starter, list, store, clock)) {
    // The region setting is global rather than part of the context, so it is set here and not left
    // to what an earlier test chose. The experiment is switched on as well, as the launch step
    // passes the app state's availability on to the auto-connect.
    setRegionBlocksCorporate(false);
    context.app_state->experimentCorporateConnections = true;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before load() reads it.
    std::ofstream(folder / "corporate.json") << R"({"version":1,"items":[{"id":"c1","name":"A","autoConnect":true},)"
                                             << R"({"id":"c2","name":"B","autoConnect":true},{"id":"c3","name":"C"}]})";
  }
  // A controller with the saved connections, all off.
  void freshCorporate() {
    // A new controller replaces the last one, so connections switched on in one case do not show
    // up as switched on in the next.
    context.corporate = std::make_shared<corporate::CorporateController>(
        *controller, *context.app_state,
        std::make_unique<corporate::CorporateConnectionsFile>([this] { return folder / "corporate.json"; }, secrets));
    context.providers.provide(context.corporate);
    auto loading = context.corporate->load();
    ASSERT_TRUE(app::testing::runUntil([&] { return loading.ready(); }));
    ASSERT_EQ(context.corporate->connections().size(), 3u);
  }
  // The corporate controller refers to *controller, a member of this class, which is destroyed
  // before the base class's context. Both shared references, in the providers and in the context,
  // are therefore dropped first; with either left, the corporate controller would outlive what it
  // refers to.
  ~StartupCorporateAtLaunch() override {
    context.providers.provide(std::shared_ptr<corporate::CorporateController>());
    context.corporate.reset();
  }
  // With no password saved, a switched-on connection stops at the sign-in request, so these ids
  // are the ones the launch switched on.
  std::set<std::string> askingForSignIn() const {
    std::set<std::string> ids;
    for (const char* id : {"c1", "c2", "c3"})
      if (std::holds_alternative<bridge::CorpState::SignInRequired>(context.corporate->stateOf(id).value))
        ids.insert(id);
    return ids;
  }

  QTemporaryDir tunnelsDir;
  std::filesystem::path folder{tunnelsDir.path().toStdString()};
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  // The order of these members matters: list is built on store, and controller refers to starter,
  // list and store. Declared last, controller is built last and destroyed first.
  tunnels::ZaviraStore store{[this] { return folder / "tunnels.json"; }, secrets};
  tunnels::ZaviraListModel list{store, clock};
  tunnels::ZaviraStarter starter;
  std::shared_ptr<tunnels::ActiveZaviraController> controller;
};

TEST_F(StartupCorporateAtLaunch, AnotherVpnHoldsBackOnlyTheSelfStartingOnesAndARestoredOneStillComesBack) {
  struct Case {
    const char* name;
    std::vector<std::string> otherVpns;
    std::vector<std::string> restored;  // by the update
    std::set<std::string> switched;
    std::set<std::string> held;
  };
  // With wg0 on, c1 and c2 go to the hold and nothing is switched on. In the last case c3 comes
  // back although it is not marked to connect by itself, because the update's record names it; c1
  // and c2 stay held.
  const std::vector<Case> cases{
      {"no other VPN", {}, {}, {"c1", "c2"}, {}},
      {"another VPN on", {"wg0"}, {}, {}, {"c1", "c2"}},
      {"another VPN and one restored", {"wg0"}, {"c3"}, {"c3"}, {"c1", "c2"}},
  };
  for (const Case& c : cases) {
    freshCorporate();
    context.other_vpn_hold = std::make_shared<OtherVpnStartHold>();
    // The probe has already answered, so the launch step gets these names without waiting for a
    // real search.
    context.other_vpn_at_start = readyFuture(c.otherVpns);
    // Cleared for each case, or a record from an earlier one would restore its connections again.
    context.update_resume = {};
    if (!c.restored.empty()) {
      UpdateResumeRecord record;
      record.corporateIds = c.restored;
      record.toBuild = "2";
      // The verdict is set along with the record because the step ignores a record whose verdict
      // is none.
      context.update_resume = {UpdateResumeVerdict::updated, record};
    }
    auto starting = startup_background::startCorporateAtLaunch(context);
    ASSERT_TRUE(app::testing::runUntil([&] { return starting.ready(); })) << c.name;
    EXPECT_EQ(askingForSignIn(), c.switched) << c.name;
    EXPECT_EQ(context.other_vpn_hold->heldCorporateIds(), c.held) << c.name;
    // Where nothing is held there need be no notice, so the names are compared only in the cases
    // that expect one.
    if (!c.held.empty()) {
      EXPECT_EQ(context.other_vpn_hold->otherVpnNames(), c.otherVpns) << c.name;
    }
  }
}

}  // namespace
}  // namespace vexo::app::shell
