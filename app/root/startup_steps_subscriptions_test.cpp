// The subscriptions' start-up steps on a context: the file (18), the
// automatic entries (19), the automatic group and the delay tester (20),
// the group's marks writer (26), the model loaded
// without waiting (29) and the refresh scheduler started (30).

#include "app/root/startup_steps_subscriptions.hpp"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/import/subscription.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;

class StartupSubscriptionsSteps : public ::testing::Test {
 protected:
  StartupSubscriptionsSteps() {
    testing::ensureQtApp();
    context.api = &core.api();
    context.secrets = secrets;
    context.app_support = fs::path(dir.path().toStdString());
    context.app_state = std::make_shared<AppStateModel>(core.api());
  }
  void run(bridge::Future<void> (*step)(StartupContext&)) {
    auto done = step(context);
    ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
    EXPECT_FALSE(done.failed());
  }
  void runAll() {
    run(&startup_tunnels::storeStep);
    run(&startup_subscriptions::subscriptionsFileStep);
    run(&startup_subscriptions::autoEntriesStep);
    run(&startup_subscriptions::autoGroupStep);
    run(&startup_subscriptions::autoGroupHooksStep);
    run(&startup_subscriptions::subscriptionsModelStep);
    run(&startup_subscriptions::refreshSchedulerStep);
  }

  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  testing::FakeCoreApi core;
  StartupContext context;
};

TEST_F(StartupSubscriptionsSteps, CreateProvideAndLoadTheModelsAndLeaveTheSchedulerForTheFirstFrame) {
  {
    imports::SubscriptionsFile file([this] { return *context.app_support / "subscriptions.json"; }, secrets);
    imports::Subscription s;
    s.id = "s1";
    s.displayName = "Provider";
    s.autoRefreshHours = 0;  // no refresh at start: the record stays as written
    auto adding = file.add(s, "https://sub.example/token");
    ASSERT_TRUE(testing::runUntil([&] { return adding.ready(); }));
    adding.get();
  }
  runAll();
  auto* model = context.providers.find<imports::SubscriptionsModel>();
  ASSERT_NE(model, nullptr);
  EXPECT_NE(context.providers.find<tunnels::AutoEntries>(), nullptr);
  EXPECT_NE(context.providers.find<tunnels::AutoGroupModel>(), nullptr);
  EXPECT_NE(context.providers.find<tunnels::MemberDelayTester>(), nullptr);
  auto* scheduler = context.providers.find<imports::SubscriptionRefreshScheduler>();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_FALSE(scheduler->started());
  ASSERT_TRUE(testing::runUntil([&] { return model->subscriptions().size() == 1; }));
  EXPECT_EQ(model->subscriptions()[0].id, "s1");
  EXPECT_EQ(core.calls(bridge::id::fetch_subscription), 0);
}

// The controller's automatic-group events reach the group model before any
// hook installed earlier; a one-server group is never held back.
TEST_F(StartupSubscriptionsSteps, TheControllersGroupEventsReachTheGroupModelFirst) {
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  run(&startup_subscriptions::subscriptionsFileStep);
  run(&startup_subscriptions::autoEntriesStep);
  run(&startup_subscriptions::autoGroupStep);
  std::vector<bool> pausedWhenSeen;
  context.controller->autoGroupEventHook = [&](const bridge::AutoGroupEvent&) {
    pausedWhenSeen.push_back(context.auto_group->serverPause("a").has_value());
  };
  run(&startup_subscriptions::autoGroupHooksStep);
  const std::uint64_t until = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()) + 60000;
  context.controller->autoGroupEventHook(
      bridge::AutoGroupEvent{"server-a", until - 60000,
                             bridge::AutoGroupEventKind{bridge::AutoGroupEventKind::Paused{
                                 "PROXY-a", until, bridge::AutoPauseReason::handshake}}});
  EXPECT_EQ(pausedWhenSeen, std::vector<bool>{true});
  // Leaving automatic choice with nothing connected has nothing to do.
  ASSERT_TRUE(context.app_state->beforeAutoSelectOff);
  auto leaving = context.app_state->beforeAutoSelectOff();
  ASSERT_TRUE(testing::runUntil([&] { return leaving.ready(); }));
  EXPECT_FALSE(leaving.failed());
  ASSERT_TRUE(context.controller->autoMemberHintHook);
  EXPECT_EQ(context.controller->autoMemberHintHook("auto-s1").runningMemberId, std::nullopt);
}

TEST_F(StartupSubscriptionsSteps, WithoutASecureStoreNothingIsMade) {
  context.secrets.reset();
  runAll();
  EXPECT_EQ(context.providers.find<imports::SubscriptionsModel>(), nullptr);
  EXPECT_EQ(context.providers.find<imports::SubscriptionRefreshScheduler>(), nullptr);
}

TEST(StartupSubscriptionsLoadLine, NamesTheJsonOffsetOrTheFailureType) {
  const struct {
    std::exception_ptr error;
    const char* line;
  } cases[] = {
      {std::make_exception_ptr(imports::SubscriptionFormatError("subscriptions.json is not JSON (at character 0)")),
       "SubscriptionsModel: the subscriptions could not be read: FormatException at character 0"},
      {std::make_exception_ptr(imports::SubscriptionFormatError("a record without \"id\"")),
       "SubscriptionsModel: the subscriptions could not be read: SubscriptionFormatError"},
      {std::make_exception_ptr(std::runtime_error("disk")),
       "SubscriptionsModel: the subscriptions could not be read: runtime_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_subscriptions::loadFailureLine(c.error), c.line);
}

}  // namespace
}  // namespace vexo::app::shell
