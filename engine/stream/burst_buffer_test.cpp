/*
 * Takes a 16-byte BurstBuffer to its heap block and back, checking free space and content along
 * the way. put() appends consecutive values through room() and commit(), and content() copies out
 * what is left, so a byte lost or shifted by a move breaks the run.
 */
#include "engine/stream/burst_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vexo::engine::stream {
namespace {

void put(BurstBuffer<16>& buf, std::uint8_t first, std::size_t n) {
  auto room = buf.room();
  ASSERT_GE(room.size(), n);
  std::iota(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n), first);
  buf.commit(n);
}

std::vector<std::uint8_t> content(BurstBuffer<16>& buf) { return {buf.data().begin(), buf.data().end()}; }

TEST(BurstBuffer, MovesToTheLargeBlockWithItsContentAndBackWhenItFits) {
  BurstBuffer<16> buf(100);
  EXPECT_FALSE(buf.on_heap());
  EXPECT_EQ(buf.room().size(), 16u);
  put(buf, 0, 16);
  buf.consume(4);  // content 4..15
  ASSERT_TRUE(buf.grow());
  EXPECT_TRUE(buf.on_heap());
  EXPECT_EQ(buf.capacity(), 100u);
  // grow() puts the 12 remaining bytes at the front: 100 - 12 = 88.
  EXPECT_EQ(buf.room().size(), 88u);
  put(buf, 16, 30);  // content 4..45
  std::vector<std::uint8_t> expected(42);
  std::iota(expected.begin(), expected.end(), 4);
  EXPECT_EQ(content(buf), expected);
  EXPECT_FALSE(buf.grow()) << "already on the large block";

  // Too much content for the small area: the block stays.
  buf.shrink();
  // 42 bytes don't fit in 16.
  EXPECT_TRUE(buf.on_heap());
  buf.consume(30);  // content 34..45
  buf.compact();
  // Before compact() the 30 consumed bytes still took up space, leaving 58 free.
  EXPECT_EQ(buf.room().size(), 88u);
  buf.shrink();
  EXPECT_FALSE(buf.on_heap());
  expected.assign(12, 0);
  std::iota(expected.begin(), expected.end(), 34);
  EXPECT_EQ(content(buf), expected);
  EXPECT_EQ(buf.room().size(), 4u);

  buf.consume(12);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.room().size(), 16u) << "an emptied buffer starts at the front again";
}

TEST(BurstBuffer, LargeSizeNotAboveTheSmallAreaStaysSmall) {
  BurstBuffer<16> tiny(4);
  // The capacity is the smaller of the two sizes, here 4 of the 16.
  EXPECT_EQ(tiny.room().size(), 4u);
  EXPECT_FALSE(tiny.grow());
  EXPECT_EQ(tiny.large_capacity(), 4u);
  BurstBuffer<16> same(16);
  EXPECT_FALSE(same.grow());
  EXPECT_EQ(same.capacity(), 16u);
}

}  // namespace
}  // namespace vexo::engine::stream
