/*
 * Compares hex text and bytes in both directions, then does the same for the UUID text form.
 * Encoding is held to fixed lower-case strings, while decoding has to take either letter case.
 * Rejected input has to give an empty optional, with no partly decoded bytes.
 */
#include "base/encoding/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  const unsigned char digest[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(hex_encode(digest, sizeof digest), "deadbeef");
  // append_hex adds to what the string already holds, so "x=" has to survive in front of 1234.
  std::string out = "x=";
  append_hex(out, Bytes{0x12, 0x34});
  EXPECT_EQ(out, "x=1234");

  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode("000fA5Ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  // Odd lengths, a bad digit in either half of a pair, outer spaces, a 0x prefix and a sign each
  // fail the whole decode.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
  // Where char is signed, values from 128 up arrive negative, and they too have to give a negative
  // result.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(hex_digit_value(c) >= 0, digit) << i;
  }
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('F'), 15);
}

TEST(Hex, UuidText) {
  const UuidBytes bytes = {0x6f, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x41, 0x62,
                           0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xfa};
  EXPECT_EQ(uuid_text(bytes), "6f1c2d3e-4f50-4162-8394-a5b6c7d8e9fa");
  EXPECT_EQ(parse_uuid_text("6f1c2d3e-4f50-4162-8394-a5b6c7d8e9fa"), bytes);
  EXPECT_EQ(parse_uuid_text("6F1C2D3E-4F50-4162-8394-A5B6C7D8E9FA"), bytes);
  EXPECT_EQ(parse_uuid_text("6f1c2d3e4f5041628394a5b6c7d8e9fa"), bytes);
  // The entry ending in a hyphen is 32 characters long, like the bare form, so length alone cannot
  // decide. Braces are refused at this level; parse_uuid strips them first.
  for (const char* bad : {
           "",
           "6f1c2d3e-4f50-4162-8394-a5b6c7d8e9f",    // short
           "6f1c2d3e-4f50-4162-8394-a5b6c7d8e9faa",  // long
           "6f1c2d3e4-f50-4162-8394-a5b6c7d8e9fa",   // hyphen out of place
           "6f1c2d3e-4f50-4162-8394+a5b6c7d8e9fa",
           "6f1c2d3e-4f50-4162-8394-a5b6c7d8e9fg",
           "6f1c2d3e4f5041628394a5b6c7d8e9f-",
           "{6f1c2d3e-4f50-4162-8394-a5b6c7d8e9fa}",
       }) {
    EXPECT_EQ(parse_uuid_text(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vexo::encoding
