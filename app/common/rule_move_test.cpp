/*
 * Runs moveRule over a table of moves and refusals, checking the resulting list, the returned flag
 * and the number of callback calls together.
 */
#include "app/common/rule_move.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::app::common {
namespace {

using Rules = std::vector<std::string>;

TEST(RuleMove, MovesOnlyBetweenTwoPositionsInsideAReadyEditor) {
  struct Case {
    const char* name;
    int from;
    int to;
    bool ready;
    Rules want;
    bool marked;
  };
  const Rules start{"a", "b", "c", "d"};
  // `to` is the position in the finished list: for 0 to 2, taking out "a" leaves b, c, d, and
  // inserting at 2 gives b, c, a, d.
  const std::vector<Case> cases = {
      {"down", 0, 2, true, {"b", "c", "a", "d"}, true},
      {"up", 3, 1, true, {"a", "d", "b", "c"}, true},
      {"to the last", 1, 3, true, {"a", "c", "d", "b"}, true},
      {"same position", 2, 2, true, start, false},
      {"past the end", 1, 4, true, start, false},
      {"from past the end", 4, 0, true, start, false},
      {"negative", -1, 0, true, start, false},
      {"editor loading or failed", 0, 1, false, start, false},
  };
  for (const Case& c : cases) {
    Rules rules = start;
    int marks = 0;
    const bool moved = moveRule<std::string>(rules, c.from, c.to, c.ready, [&] { ++marks; });
    EXPECT_EQ(rules, c.want) << c.name;
    EXPECT_EQ(moved, c.marked) << c.name;
    // A refused move must not call back at all, and a real one does so once.
    EXPECT_EQ(marks, c.marked ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace vexo::app::common
