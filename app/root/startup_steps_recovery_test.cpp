// The server recovery's start-up step on a context with the tunnels and the
// subscriptions built: what it provides and the controller hooks it installs.

#include "app/root/startup_steps_recovery.hpp"

#include <gtest/gtest.h>


#include <memory>
#include <string>

#include "app/diagnostics/recovery/server_recovery.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/root/startup_steps_subscriptions.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;

// The shared step fixture: the scriptable core, a state folder and the app state.
class StartupRecoveryStep : public testing_support::StartupStepTest {
 protected:
  // The tunnels and subscriptions the recovery is built over.
  void runModelSteps() {
    run(&startup_tunnels::storeStep);
    run(&startup_tunnels::controllerStep);
    run(&startup_subscriptions::subscriptionsFileStep);
    run(&startup_subscriptions::autoEntriesStep);
    run(&startup_subscriptions::autoGroupStep);
    run(&startup_subscriptions::subscriptionsModelStep);
  }
};

TEST_F(StartupRecoveryStep, ProvidesTheRecoveryAndInstallsTheControllerHooks) {
  runModelSteps();
  ASSERT_NE(context.controller, nullptr);
  std::vector<std::string> earlier;
  context.controller->connectRequestHook = [&](const std::string& tunnel, bool) { earlier.push_back(tunnel); };
  run(&startup_recovery::serverRecoveryStep);

  auto* states = context.providers.find<diagnostics::RecoveryStatusMap>();
  ASSERT_NE(states, nullptr);
  EXPECT_TRUE(states->hasRetryAction());
  EXPECT_NE(context.providers.find<diagnostics::ServerRecovery>(), nullptr);
  auto* hooks = context.providers.find<tunnels::ServerRecoveryHooks>();
  ASSERT_NE(hooks, nullptr);
  EXPECT_TRUE(hooks->run && hooks->exhausted && hooks->setIdle);
  ASSERT_TRUE(context.controller->troubleHook);

  // Every connect tells the core whether a recovery made it; a hook
  // installed before still runs.
  context.controller->connectRequestHook("a", true);
  EXPECT_EQ(earlier, std::vector<std::string>{"a"});
  ASSERT_EQ(core.calls(id::recovery_note_start), 1);
  const auto [key, byRecovery] = core.lastArgs<std::string, bool>(id::recovery_note_start);
  EXPECT_EQ(key, "a");
  EXPECT_TRUE(byRecovery);

  // Nothing is connected: a dead tunnel starts no recovery.
  context.controller->troubleHook(tunnels::store_testing::wireGuard("a"), tunnels::ZaviraTrouble::unknown);
  testing::runPending();
  EXPECT_EQ(core.calls(id::recovery_admit_ms), 0);
}

// A plain server of a subscription asks the core when to recover unless
// the network itself is down.
TEST_F(StartupRecoveryStep, ServerTroubleGoesToTheRightRecovery) {
  runModelSteps();
  run(&startup_recovery::serverRecoveryStep);
  core.answer(id::recovery_admit_ms, std::uint32_t{60000});
  tunnels::ClashZaviraEntry plain;
  plain.id = "srv";
  plain.displayName = "srv";
  plain.subscriptionId = "s1";
  plain.subscriptionItemKey = "item";
  auto saved = context.tunnel_list->save(plain, "proxies: [a]\n");
  ASSERT_TRUE(testing::runUntil([&] { return saved.ready(); }));
  struct Case {
    const char* name;
    tunnels::ZaviraTrouble cause;
    int admits;
  };
  const Case cases[] = {
      {"no internet", tunnels::ZaviraTrouble::noInternet, 0},
      {"peer drops traffic", tunnels::ZaviraTrouble::peerDropsTraffic, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const int before = core.calls(id::recovery_admit_ms);
    context.controller->troubleHook(plain, t.cause);
    testing::runPending();
    EXPECT_TRUE(testing::runUntil([&] { return core.calls(id::recovery_admit_ms) - before >= t.admits; }));
    testing::runPending();
    EXPECT_EQ(core.calls(id::recovery_admit_ms) - before, t.admits);
  }
}

TEST_F(StartupRecoveryStep, WithoutTheCoreOnlyTheStatesAreProvided) {
  context.api = nullptr;
  run(&startup_recovery::serverRecoveryStep);
  auto* states = context.providers.find<diagnostics::RecoveryStatusMap>();
  ASSERT_NE(states, nullptr);
  EXPECT_FALSE(states->hasRetryAction());
  EXPECT_EQ(context.providers.find<diagnostics::ServerRecovery>(), nullptr);
}

}  // namespace
}  // namespace vexo::app::shell
