/*
 * Checks that the per-server record signals real changes of state and nothing else, and that a
 * retry request reaches the installed callback with the server's id.
 */
#include "app/diagnostics/recovery/server_recovery_states.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

TEST(ServerRecoveryStatesTest, IdleIsTheAbsentRecordAndOnlyChangesNotify) {
  testing::ensureQtApp();
  ServerRecoveryStates states;
  QSignalSpy changes(&states, &ServerRecoveryStates::changed);
  EXPECT_EQ(states.stateOf("a"), ServerRecoveryState::idle);
  // "a" has no entry yet and so already reads as idle; setting idle is no change and the count
  // stays 0.
  states.setState("a", ServerRecoveryState::idle);
  EXPECT_EQ(changes.count(), 0);
  states.setState("a", ServerRecoveryState::notAnswering);
  states.setState("a", ServerRecoveryState::notAnswering);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(states.stateOf("a"), ServerRecoveryState::notAnswering);
  EXPECT_EQ(states.stateOf("b"), ServerRecoveryState::idle);
  states.setState("a", ServerRecoveryState::idle);
  // The second signal comes from the return to idle. The repeated notAnswering before it added
  // none, so four calls to setState give two signals.
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(states.stateOf("a"), ServerRecoveryState::idle);
}

TEST(ServerRecoveryStatesTest, TheRetryGoesToTheInstalledActionOnly) {
  testing::ensureQtApp();
  ServerRecoveryStates states;
  states.retryServerRecovery("a");  // nothing installed: nothing happens
  EXPECT_FALSE(states.hasRetryAction());
  std::vector<std::string> retried;
  states.setRetryAction([&](const std::string& id) { retried.push_back(id); });
  states.retryServerRecovery("a");
  EXPECT_TRUE(states.hasRetryAction());
  EXPECT_EQ(retried, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vexo::app::diagnostics
