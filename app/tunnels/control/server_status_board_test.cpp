/*
 * Checks with a signal spy that the board notifies once for each real change and reads idle for
 * ids without a record.
 */
#include "app/tunnels/control/server_status_board.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

TEST(ServerStatusBoardTest, IdleIsTheAbsentRecordAndOnlyChangesNotify) {
  testing::ensureQtApp();
  ServerStatusBoard board;
  QSignalSpy changes(&board, &ServerStatusBoard::changed);
  EXPECT_EQ(board.status("a"), ServerRecoveryState::idle);
  board.setStatus("a", ServerRecoveryState::idle);
  EXPECT_EQ(changes.count(), 0);
  board.setStatus("a", ServerRecoveryState::notAnswering);
  // The repeat equals the stored state, so the count below stays at 1.
  board.setStatus("a", ServerRecoveryState::notAnswering);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(board.status("a"), ServerRecoveryState::notAnswering);
  EXPECT_EQ(board.status("b"), ServerRecoveryState::idle);
  // Going back to idle erases the record and still counts as a change, the second one.
  board.setStatus("a", ServerRecoveryState::idle);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(board.status("a"), ServerRecoveryState::idle);
}

}  // namespace
}  // namespace vexo::app::tunnels
