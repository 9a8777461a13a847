#include "engine/common/sniffer/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/sniffer/text.hpp"

namespace vexo::engine::sniffer {
namespace {

TEST(ByteCursor, ReadsThatDoNotFitLeaveThePositionAlone) {
  const std::vector<std::uint8_t> bytes = {0x03, 0xAA, 0xBB, 0x00, 0x05, 0x01};
  ByteCursor c(bytes);
  EXPECT_FALSE(c.take(7));
  auto s = c.read_u8_prefixed();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);  // AA BB 00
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
  EXPECT_FALSE(d.read_u16_prefixed());
  EXPECT_EQ(d.read_u8(), 0x02);
}

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain.example", true},
      {"b\xc3\xbc\x63her", true},
      {"\xf0\x9f\x98\x80", true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xc0\x80", false},               // overlong NUL
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xe2\x82", false},               // cut short
      {"\x80", false},                   // lone continuation
      {"\xff", false},
  };
  for (const auto& c : cases) {
    ByteView v(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(is_valid_utf8(v), c.valid) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(trim_white_space(" \t\u2003a b\u00a0\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u3000"), "");
  EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace vexo::engine::sniffer
