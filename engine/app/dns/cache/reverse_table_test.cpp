#include "engine/app/dns/cache/reverse_table.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::dns {
namespace {

using boost::asio::ip::make_address;
using std::chrono::seconds;

TEST(ReverseTable, ForgetsAnEntryThreeSecondsAfterItWasStored) {
  const auto t0 = ReverseTable::Clock::now();
  ReverseTable table;
  table.insert(make_address("192.0.2.1"), "old.example", t0);
  table.insert(make_address("192.0.2.1"), "new.example", t0 + seconds(1));  // replaces, and restarts the clock
  table.insert(make_address("2001:db8::1"), "six.example", t0);
  EXPECT_EQ(table.lookup(make_address("192.0.2.1"), t0 + seconds(3)), "new.example");
  EXPECT_EQ(table.lookup(make_address("2001:db8::1"), t0 + seconds(2)), "six.example");
  EXPECT_EQ(table.lookup(make_address("2001:db8::1"), t0 + seconds(3)), std::nullopt);
  EXPECT_EQ(table.lookup(make_address("192.0.2.1"), t0 + seconds(5)), std::nullopt);
  EXPECT_EQ(table.lookup(make_address("192.0.2.2"), t0), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST(ReverseTable, DropsTheLeastRecentlyUsedWhenFull) {
  const auto t0 = ReverseTable::Clock::now();
  ReverseTable table(2);
  table.insert(make_address("192.0.2.1"), "one", t0);
  table.insert(make_address("192.0.2.2"), "two", t0);
  ASSERT_TRUE(table.lookup(make_address("192.0.2.1"), t0));
  table.insert(make_address("192.0.2.3"), "three", t0);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.lookup(make_address("192.0.2.1"), t0), "one");
  EXPECT_EQ(table.lookup(make_address("192.0.2.2"), t0), std::nullopt);
  EXPECT_EQ(table.lookup(make_address("192.0.2.3"), t0), "three");
}

}  // namespace
}  // namespace vexo::engine::dns
