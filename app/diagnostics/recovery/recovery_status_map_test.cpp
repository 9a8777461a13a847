#include "app/diagnostics/recovery/recovery_status_map.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

TEST(RecoveryStatusMapTest, IdleIsTheAbsentRecordAndOnlyChangesNotify) {
  testing::ensureQtApp();
  RecoveryStatusMap states;
  QSignalSpy changes(&states, &RecoveryStatusMap::changed);
  EXPECT_EQ(states.statusOf("a"), ServerRecoveryState::idle);
  states.setStatus("a", ServerRecoveryState::idle);
  EXPECT_EQ(changes.count(), 0);
  states.setStatus("a", ServerRecoveryState::notAnswering);
  states.setStatus("a", ServerRecoveryState::notAnswering);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(states.statusOf("a"), ServerRecoveryState::notAnswering);
  EXPECT_EQ(states.statusOf("b"), ServerRecoveryState::idle);
  states.setStatus("a", ServerRecoveryState::idle);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(states.statusOf("a"), ServerRecoveryState::idle);
}

TEST(RecoveryStatusMapTest, TheRetryGoesToTheInstalledActionOnly) {
  testing::ensureQtApp();
  RecoveryStatusMap states;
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
