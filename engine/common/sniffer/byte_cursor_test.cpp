/*
 * Walks two short byte arrays through ByteCursor, mixing reads that fit with reads that do not.
 * The checks depend on their order, since a successful read moves the position that the next one
 * starts from.
 */
#include "engine/common/sniffer/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::engine::sniffer {
namespace {

TEST(ByteCursor, ReadsThatDoNotFitLeaveThePositionAlone) {
  const std::vector<std::uint8_t> bytes = {0x03, 0xAA, 0xBB, 0x00, 0x05, 0x01};
  ByteCursor c(bytes);
  EXPECT_FALSE(c.take(7));
  auto s = c.read_u8_prefixed();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);             // AA BB 00
  EXPECT_FALSE(c.read_u16_prefixed());  // claims 0x0501 bytes
  EXPECT_EQ(c.remaining(), 2u);
  EXPECT_EQ(c.read_u16(), 0x0501);
  EXPECT_FALSE(c.read_u8());
  EXPECT_FALSE(c.read_u16());
  EXPECT_FALSE(c.read_u8_prefixed());
  EXPECT_TRUE(c.take(0));
  EXPECT_TRUE(c.empty());

  const std::vector<std::uint8_t> one = {0x02, 0xFF};
  ByteCursor d(one);
  EXPECT_FALSE(d.read_u8_prefixed());  // length byte not consumed either
  EXPECT_EQ(d.remaining(), 2u);
  // Read as a 16-bit length, 02 FF claims 767 bytes with none left.
  EXPECT_FALSE(d.read_u16_prefixed());
  EXPECT_EQ(d.read_u8(), 0x02);
}

}  // namespace
}  // namespace vexo::engine::sniffer
