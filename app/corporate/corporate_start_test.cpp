// The corporate connections at start: the profiles read through the
// source, one event subscription, and the main tunnel's before-connect wait.

#include "app/corporate/corporate_start.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/corporate/corporate_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using app::testing::runUntil;
using Lines = std::vector<std::string>;

// A profile source that settles at once: the list or the failure is picked when readSorted is
// called, so a test changes profiles or failing between loads and the next load sees it.
class ScriptedProfiles final : public CorporateProfileSource {
 public:
  bridge::Future<std::vector<bridge::CorpProfile>> readSorted() override {
    ++reads;
    if (failing) return bridge::Future<std::vector<bridge::CorpProfile>>::failure(
        std::make_exception_ptr(std::runtime_error("corporate.json is damaged")));
    bridge::Promise<std::vector<bridge::CorpProfile>> done;
    done.set_value(profiles);
    return done.future();
  }
  std::vector<bridge::CorpProfile> profiles;
  bool failing = false;
  int reads = 0;
};

bridge::CorpProfile profile(const std::string& id) {
  bridge::CorpProfile p;
  p.id = id;
  p.name = "Office " + id;
  return p;
}

class CorporateStartTest : public ::testing::Test, protected corporate_testing::CorporateRig {
 protected:
  // The sink set here replaces the rig's, so lines land in this class's log, which hides the rig's
  // member of that name; the rig's logged() and loggedStart() still search the rig's own list.
  CorporateStartTest() {
    corporate.setLogSink([this](const std::string& l) { log.push_back(l); });
    QObject::connect(&corporate, &CorporateController::changed, [this] { ++notified; });
  }
  // Unlike the rig's settle, which it hides, this one does not rethrow, so a test can look at a
  // failed future itself. The final runPending handles work still queued once the future is ready.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
    app::testing::runPending();
  }
  // The count rises when the returned call is run, not when it is built: two loads get two calls,
  // yet subscriptions stays 1 if the second load never runs its own.
  CorpEventsCall events() {
    return [this] {
      ++subscriptions;
      return core.api().corpEvents();
    };
  }

  Lines log;
  int notified = 0;
  int subscriptions = 0;
};

TEST_F(CorporateStartTest, UntilTheCorporateScreensThereAreNoCorporateConnections) {
  auto loading = loadCorporateAtStart(corporate, events());
  settle(loading);
  EXPECT_FALSE(loading.failed());
  EXPECT_TRUE(corporate.profiles().empty());
  EXPECT_TRUE(corporate.subscribed());
  EXPECT_EQ(notified, 1);
}

// The second read replaces the list instead of adding to it: a and b, then c, leaves one profile.
// Both loads notify, though only the first runs its events call.
TEST_F(CorporateStartTest, ASecondLoadReloadsTheProfilesButDoesNotSubscribeAgain) {
  auto source = std::make_shared<ScriptedProfiles>();
  source->profiles = {profile("a"), profile("b")};
  corporate.setProfileSource(source);
  auto first = loadCorporateAtStart(corporate, events());
  settle(first);
  source->profiles = {profile("c")};
  auto second = loadCorporateAtStart(corporate, events());
  settle(second);
  EXPECT_EQ(source->reads, 2);
  EXPECT_EQ(subscriptions, 1);
  ASSERT_EQ(corporate.profiles().size(), 1u);
  EXPECT_EQ(corporate.profiles()[0].id, "c");
  EXPECT_EQ(notified, 2);
}

TEST_F(CorporateStartTest, EventsRecordTheStateAndAFailedStreamIsLoggedWithoutItsUrl) {
  // Both are scripted before the load, because the load itself opens the stream.
  core.streamItem(id::corp_events, bridge::CorpEvent{"a", bridge::CorpState{bridge::CorpState::Connecting{}}});
  core.streamError(id::corp_events, "gateway https://vpn.example.test/login?token=s3 went away");
  auto loading = loadCorporateAtStart(corporate, events());
  settle(loading);
  // The load does not await the stream, so its being settled says nothing about the error having
  // arrived; the log line does.
  ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
  EXPECT_EQ(corporate.stateOf("a"), (bridge::CorpState{bridge::CorpState::Connecting{}}));
  EXPECT_EQ(corporate.stateOf("b"), (bridge::CorpState{bridge::CorpState::Off{}}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[CorporateController] corporate events failed: ")) << log[0];
  EXPECT_EQ(log[0].find("token"), std::string::npos) << log[0];
  // The stream is not renewed.
  auto again = loadCorporateAtStart(corporate, events());
  settle(again);
  EXPECT_EQ(subscriptions, 1);
}

TEST_F(CorporateStartTest, TheLiveStateComesFirstThenTheStoredOneThenOff) {
  const bridge::CorpState connected{bridge::CorpState::Connected{}};
  const bridge::CorpState connecting{bridge::CorpState::Connecting{}};
  corporate.setStoredState("both", connected);
  corporate.setStoredState("stored", connected);
  corporate.onCorpEvent(bridge::CorpEvent{"both", connecting});
  EXPECT_EQ(corporate.stateOf("both"), connecting);
  EXPECT_EQ(corporate.stateOf("stored"), connected);
  EXPECT_EQ(corporate.stateOf("neither"), (bridge::CorpState{bridge::CorpState::Off{}}));
}

TEST_F(CorporateStartTest, AFailedReadFailsTheLoadAndKeepsTheList) {
  auto source = std::make_shared<ScriptedProfiles>();
  source->failing = true;
  corporate.setProfileSource(source);
  auto loading = loadCorporateAtStart(corporate, events());
  settle(loading);
  EXPECT_TRUE(loading.failed());
  EXPECT_TRUE(corporate.profiles().empty());
  EXPECT_EQ(notified, 0);
}

TEST_F(CorporateStartTest, BeforeMainConnectWaitsForCorporateWorkAndKeepsThePendingMark) {
  // No pending work: done at once, the mark stays set.
  ASSERT_TRUE(controller.beforeConnectHook);
  // The corporate controller installed this hook on the tunnel controller; running it sets the
  // pending mark even when there is nothing to wait for.
  auto idle = controller.beforeConnectHook();
  EXPECT_TRUE(idle.ready());
  EXPECT_TRUE(corporate.mainConnectPending());

  // Separate promises let the test end each piece of work by hand. No event loop runs between the
  // checks, so they rely on set_value resuming the wait directly.
  bridge::Promise<void> runtime, save, firstOp, secondOp;
  corporate.setPendingRuntimeStart(runtime.future());
  corporate.setPendingSave(save.future());
  corporate.setOperationsTail(firstOp.future());
  auto waiting = corporate.beforeMainConnect();
  runtime.set_value();
  save.set_value();
  EXPECT_FALSE(waiting.ready());
  // An operation queued during the wait is waited for as well.
  corporate.setOperationsTail(secondOp.future());
  // The tail now points at secondOp, so the end of firstOp alone must not release the wait;
  // otherwise the main connect would go ahead beside a corporate operation still running.
  firstOp.set_value();
  EXPECT_FALSE(waiting.ready());
  secondOp.set_value();
  EXPECT_TRUE(waiting.ready());
  EXPECT_FALSE(waiting.failed());
}

// Connecting clears the mark, and so does Idle, but Failed keeps it: in the second half the mark
// survives the failure and ends only with the return to Idle.
TEST_F(CorporateStartTest, ThePendingMarkEndsWhenTheMainConnectGoesOrFallsBackToIdle) {
  settle(corporate.beforeMainConnect());
  controller.setPhase(tunnels::PhaseConnecting{tunnels::ZaviraEntry{}});
  EXPECT_FALSE(corporate.mainConnectPending());
  settle(corporate.beforeMainConnect());
  controller.setPhase(tunnels::PhaseFailed{tunnels::ZaviraEntry{}, "boom", nullptr});
  EXPECT_TRUE(corporate.mainConnectPending());
  controller.setPhase(tunnels::PhaseIdle{});  // back to idle without a connect
  EXPECT_FALSE(corporate.mainConnectPending());
}

// The tunnel controller outlives the corporate one here, so the hook left on it must notice that
// its owner is gone and return a settled future instead of touching it.
TEST_F(CorporateStartTest, TheHookOfAControllerThatIsGoneWaitsForNothing) {
  tunnels::ActiveZaviraController other{starter, list, store, clock};
  {
    CorporateController shortLived{other, appState, starter.dnsHooks(),
                                   std::make_unique<CorporateConnectionsFile>(
                                       [this] { return folder / "corporate.json"; }, secrets)};
    ASSERT_TRUE(other.beforeConnectHook);
  }
  auto hook = other.beforeConnectHook();
  EXPECT_TRUE(hook.ready());
  EXPECT_FALSE(hook.failed());
}

// The object still exists after dispose, so the QPointer check in the load passes; the silence
// comes from notifyIfLive. Events after dispose are not recorded either, hence Off for a.
TEST_F(CorporateStartTest, ADisposedControllerIsNotNotified) {
  corporate.dispose();
  auto loading = loadCorporateAtStart(corporate, events());
  settle(loading);
  EXPECT_EQ(notified, 0);
  corporate.onCorpEvent(bridge::CorpEvent{"a", bridge::CorpState{bridge::CorpState::Connecting{}}});
  EXPECT_EQ(corporate.stateOf("a"), (bridge::CorpState{bridge::CorpState::Off{}}));
}

}  // namespace
}  // namespace vexo::app::corporate
