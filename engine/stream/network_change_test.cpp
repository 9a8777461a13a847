// The network-change counter and its observers.

#include "engine/stream/network_change.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::stream {
namespace {

// Nothing else in this test binary reports changes, so the counter starts
// here as the process starts it.
TEST(NetworkChange, FirstChangeRaisesTheCounterAndRepeatsChangeNothing) {
  EXPECT_EQ(network_epoch(), 1u);
  EXPECT_FALSE(network_is_down());
  {
    log::set_max_level(log::Level::Info);
    log::CaptureSink logs;
    report_network_change(41);  // nobody listens yet: the line is written here
    EXPECT_EQ(network_epoch(), 2u);
    EXPECT_TRUE(logs.contains("network changed (id 41): epoch 2, 0 HTTP/2 pool(s) redial"));
  }

  static std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  add_network_change_observer([](std::uint64_t id, std::uint64_t epoch) {
    // The record may be read from here: the lock is not held.
    EXPECT_EQ(network_epoch(), epoch);
    seen.emplace_back(id, epoch);
  });
  struct Case {
    std::uint64_t id;
    std::uint64_t epoch;
    bool down;
    std::size_t calls;
  };
  const Case cases[] = {
      {41, 2, false, 0},  // the same network again
      {0, 3, true, 1},    // no network
      {0, 3, true, 1},
      {42, 4, false, 2},
  };
  for (const auto& c : cases) {
    report_network_change(c.id);
    EXPECT_EQ(network_epoch(), c.epoch) << c.id;
    EXPECT_EQ(network_is_down(), c.down) << c.id;
    EXPECT_EQ(seen.size(), c.calls) << c.id;
  }
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{42}, std::uint64_t{4}));
}

}  // namespace
}  // namespace vexo::engine::stream
