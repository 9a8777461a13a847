/*
 * Pins the wire format of values, method calls and replies with literal bytes, so a matching
 * mistake in encoder and decoder cannot pass unnoticed. The golden table is run in both
 * directions, a nested map goes out and back, and malformed inputs must come back as failed
 * results. Calls and the three reply forms are then checked by the same scheme.
 */
#include "uikit/method_codec.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexo::uikit {
namespace {

// Takes ints so that the tables can mix numbers and character literals in one brace list; each is
// cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct Golden {
  const char* name;
  Value value;
  Bytes bytes;
};

TEST(MethodCodec, GoldenBytes) {
  // Numbers go out low byte first: -2 is 0xfffffffe in two's complement, hence fe ff ff ff, and
  // 1.0 is 0x3ff0000000000000, hence f0 3f at the end. String sizes count bytes, so "h" and the
  // two-byte "é" give 3.
  const Golden cases[] = {
      {"null", Value(), B({0x00})},
      {"true", Value(true), B({0x01})},
      {"false", Value(false), B({0x02})},
      {"int32 1", Value(std::int32_t{1}), B({0x03, 1, 0, 0, 0})},
      {"int32 -2", Value(std::int32_t{-2}), B({0x03, 0xfe, 0xff, 0xff, 0xff})},
      {"int64 1", Value(std::int64_t{1}), B({0x04, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"double 1.0", Value(1.0), B({0x05, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"string", Value("h\xc3\xa9"), B({0x06, 3, 'h', 0xc3, 0xa9})},
      {"bytes", Value(B({1, 2})), B({0x07, 2, 1, 2})},
      {"list", Value(ValueList{Value(std::int32_t{1}), Value()}), B({0x08, 2, 0x03, 1, 0, 0, 0, 0x00})},
      {"map", Value(ValueMap{{Value("a"), Value(true)}}), B({0x09, 1, 0x06, 1, 'a', 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_value(c.value), c.bytes) << c.name;
    auto back = decode_value(c.bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.value) << c.name;
  }
  // A size of 200 takes two LEB128 bytes.
  auto long_string = encode_value(Value(std::string(200, 'x')));
  // One tag byte, two size bytes and 200 characters make 203. The low seven bits of 200 are 0x48,
  // which with the continuation bit 0x80 is 0xc8; the remaining 200 >> 7 is 1.
  ASSERT_EQ(long_string.size(), 203u);
  EXPECT_EQ(long_string[1], 0xc8);
  EXPECT_EQ(long_string[2], 0x01);
}

TEST(MethodCodec, RoundTripKeepsTypesAndOrder) {
  // Keys are strings, an int32 and null, in no sorted order, and the values include empty
  // containers and the integer limits.
  ValueMap map{{Value("z"), Value(std::int64_t{std::numeric_limits<std::int64_t>::min()})},
               {Value(std::int32_t{7}), Value(ValueList{Value(-0.5), Value(Bytes{}), Value("")})},
               {Value("a"), Value(std::int32_t{std::numeric_limits<std::int32_t>::max()})},
               {Value(), Value(ValueMap{})}};
  Value v(map);
  auto back = decode_value(encode_value(v));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, v);
  // int32 and int64 of one number stay apart.
  EXPECT_NE(Value(std::int32_t{5}), Value(std::int64_t{5}));
  EXPECT_EQ(back->find("a")->get_if<std::int32_t>() != nullptr, true);
  EXPECT_EQ(back->find("missing"), nullptr);
}

TEST(MethodCodec, StrictDecodingRefuses) {
  Bytes deep;
  // The bound is inclusive, so this nests kMaxValueDepth + 1 one-element lists around the final
  // null.
  for (int i = 0; i <= kMaxValueDepth; ++i) {
    deep.push_back(0x08);
    deep.push_back(1);
  }
  deep.push_back(0x00);
  // 0x80 0x00 spells zero in two bytes where one would do, and ff ff ff ff 0f is 4294967295 with
  // no data behind it. In the map case two entries need four values, but only two follow.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", B({})},
      {"unknown tag", B({0x0a})},
      {"short int32", B({0x03, 1, 0})},
      {"short double", B({0x05, 0, 0, 0})},
      {"string beyond data", B({0x06, 5, 'a'})},
      {"invalid UTF-8", B({0x06, 2, 0xc3, 0x28})},
      {"overlong UTF-8", B({0x06, 2, 0xc0, 0xaf})},
      {"surrogate", B({0x06, 3, 0xed, 0xa0, 0x80})},
      {"leftover bytes", B({0x00, 0x00})},
      {"size not shortest", B({0x07, 0x80, 0x00})},
      {"huge size", B({0x07, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"size over 5 bytes", B({0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"huge list", B({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00})},
      {"map count beyond data", B({0x09, 2, 0x00, 0x00})},
      {"too deep", deep},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode_value(bytes);
    EXPECT_FALSE(r) << name;
  }
}

TEST(MethodCodec, CallsAndReplies) {
  MethodCall call{"show", Value()};
  // A call has no tag of its own: the name as a string value is followed directly by the arguments
  // value.
  EXPECT_EQ(encode_method_call(call), B({0x06, 4, 's', 'h', 'o', 'w', 0x00}));
  auto call_back = decode_method_call(encode_method_call(call));
  ASSERT_TRUE(call_back);
  EXPECT_EQ(*call_back, call);

  // The first byte tells success (0) from error (1), and an error carries code, message and
  // details in that order. Not implemented is the empty reply.
  const std::pair<MethodReply, Bytes> replies[] = {
      {MethodSuccess{Value(true)}, B({0x00, 0x01})},
      {MethodError{"e", "m", Value()}, B({0x01, 0x06, 1, 'e', 0x06, 1, 'm', 0x00})},
      {MethodNotImplemented{}, B({})},
  };
  for (const auto& [reply, bytes] : replies) {
    EXPECT_EQ(encode_reply(reply), bytes);
    auto back = decode_reply(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
  }

  // In turn: a name that is null, missing arguments, and a byte left over after them.
  const Bytes bad_calls[] = {B({0x00, 0x00}), B({0x06, 1, 'a'}), B({0x06, 1, 'a', 0x00, 0x00})};
  for (const auto& b : bad_calls) EXPECT_FALSE(decode_method_call(b));
  // In turn: an unknown first byte, success without a value, a leftover byte, an error whose code
  // is null, and an error without details.
  const Bytes bad_replies[] = {B({0x02}), B({0x00}), B({0x00, 0x00, 0x00}), B({0x01, 0x00, 0x06, 0, 0x00}),
                               B({0x01, 0x06, 0, 0x06, 0})};
  for (const auto& b : bad_replies) EXPECT_FALSE(decode_reply(b));
}

}  // namespace
}  // namespace vexo::uikit
