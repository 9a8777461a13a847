#include "engine/stream/throttle_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexo::engine::stream {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct HandClock {
  ThrottleTable::Clock::time_point now{};
  ThrottleTable::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(ThrottleTable, LetsOneMarkThroughPerQuietTimeAndCountsTheRest) {
  HandClock clock;
  ThrottleTable table(clock.fn(), 30s);
  struct Step {
    ThrottleTable::Clock::duration at;  // since the start
    std::string key;
    std::optional<std::uint64_t> answer;
  };
  const std::vector<Step> steps{
      {0s, "a", 0},
      {1s, "a", std::nullopt},
      {1s, "b", 0},  // keys are apart
      {29s, "a", std::nullopt},
      {29999ms, "a", std::nullopt},
      {30s, "a", 3},  // the three held back since 0 s
      {31s, "a", std::nullopt},
      {10s, "a", std::nullopt},  // a clock that went back counts as no time
      {61s, "a", 2},
      {61s, "b", 0},
  };
  for (const auto& s : steps) {
    clock.now = ThrottleTable::Clock::time_point{} + s.at;
    EXPECT_EQ(table.mark(s.key), s.answer) << s.key << " at " << s.at.count();
  }
}

TEST(ThrottleTable, TryMarkKeepsTheMinuteOfTheNotLoadedWarnings) {
  HandClock clock;
  ThrottleTable table(clock.fn());
  EXPECT_TRUE(table.try_mark("proxy"));
  clock.now += 59s + 999ms;
  EXPECT_FALSE(table.try_mark("proxy"));
  clock.now += 1ms;
  EXPECT_TRUE(table.try_mark("proxy"));
}

TEST(ThrottleTable, FullTableMakesRoomForANewKey) {
  HandClock clock;
  ThrottleTable table(clock.fn(), 30s, 2);
  const auto at = [&](ThrottleTable::Clock::duration since_start) {
    clock.now = ThrottleTable::Clock::time_point{} + since_start;
  };
  EXPECT_EQ(table.mark("a"), 0u);
  at(5s);
  EXPECT_EQ(table.mark("b"), 0u);
  // Both still quiet: the one logged longest ago goes.
  at(10s);
  EXPECT_EQ(table.mark("c"), 0u);
  EXPECT_EQ(table.mark("b"), std::nullopt);
  // "b" is past its quiet time and goes, "c" stays.
  at(36s);
  EXPECT_EQ(table.mark("d"), 0u);
  EXPECT_EQ(table.mark("c"), std::nullopt);
  EXPECT_EQ(table.mark("b"), 0u);  // forgotten with the one it held back
}

}  // namespace
}  // namespace vexo::engine::stream
