#include "engine/proxy/openconnect/wire.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::proxy::openconnect {
namespace {

using Bytes = std::vector<std::uint8_t>;

// GCC 12 at -O3 reads the table's destruction as a read of an unset
// vector; every entry's frame is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(CstpWire, EncodesEachFrameKind) {
  struct Case {
    CstpFrame frame;
    Bytes wire;
  };
  const Case cases[] = {
      {{CstpType::Data, {0x45, 0x00}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x02, 0x00, 0x00, 0x45, 0x00}},
      {{CstpType::DpdRequest, {}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x03, 0x00}},
      {{CstpType::DpdResponse, {}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x04, 0x00}},
      {{CstpType::Keepalive, {}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x07, 0x00}},
      {{CstpType::Terminate, {}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x09, 0x00}},
      // The stop's frame: reason 0xB0.
      {{CstpType::Disconnect, {}, kDisconnectReasonStop}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x05, 0x00, 0xB0}},
      {{CstpType::Disconnect, {}, {}}, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x05, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_cstp_frame(c.frame, out);
    EXPECT_EQ(out, c.wire) << static_cast<int>(c.frame.type);
    Bytes buffer = c.wire;
    const auto decoded = decode_cstp_frame(buffer);
    ASSERT_TRUE(std::holds_alternative<CstpFrame>(decoded));
    EXPECT_EQ(std::get<CstpFrame>(decoded), c.frame);
    EXPECT_TRUE(buffer.empty());
  }
}
#pragma GCC diagnostic pop

TEST(CstpWire, LongPayloadIsCut) {
  Bytes out;
  encode_cstp_data(Bytes(70000, 0x11), out);
  ASSERT_EQ(out.size(), kCstpHeaderSize + kCstpMaxPayload);
  EXPECT_EQ(out[4], 0xff);
  EXPECT_EQ(out[5], 0xff);
}

TEST(CstpWire, DecodeEdgeCases) {
  struct Case {
    const char* what;
    Bytes buffer;
    std::variant<CstpFrame, CstpIncomplete, WireError> expected;
    std::size_t left;  // bytes left in the buffer afterwards
  };
  auto unknown = wire_error(WireError::Kind::UnknownType);
  unknown.type = 6;
  const Case cases[] = {
      {"three magic bytes", {0x53, 0x54, 0x46}, CstpIncomplete{}, 3},
      {"third byte differs", {0x53, 0x54, 0x47}, wire_error(WireError::Kind::BadMagic), 3},
      {"first byte differs", {0x00}, wire_error(WireError::Kind::BadMagic), 1},
      {"header only of a longer frame", {0x53, 0x54, 0x46, 0x01, 0x00, 0x02, 0x00, 0x00, 0x45}, CstpIncomplete{}, 9},
      {"empty", {}, CstpIncomplete{}, 0},
      {"type 6, then a keepalive",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x06, 0x00, 0xaa, 0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x07, 0x00},
       unknown,
       8},
      {"disconnect with reason 2",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x05, 0x00, 0x02},
       CstpFrame{CstpType::Disconnect, {}, 2},
       0},
      {"reserved byte ignored",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x04, 0x7f},
       CstpFrame{CstpType::DpdResponse, {}, {}},
       0},
      {"compressed keeps its payload",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x08, 0x00, 0x01},
       CstpFrame{CstpType::Compressed, {0x01}, {}},
       0},
  };
  for (const auto& c : cases) {
    Bytes buffer = c.buffer;
    EXPECT_EQ(decode_cstp_frame(buffer), c.expected) << c.what;
    EXPECT_EQ(buffer.size(), c.left) << c.what;
  }
  // After the unknown frame the next one decodes.
  Bytes buffer = {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x06, 0x00, 0xaa, 0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x07, 0x00};
  (void)decode_cstp_frame(buffer);
  EXPECT_EQ(decode_cstp_frame(buffer), (CstpDecoded{CstpFrame{CstpType::Keepalive, {}, {}}}));
}

TEST(CstpWire, ErrorTexts) {
  auto unknown = wire_error(WireError::Kind::UnknownType);
  unknown.type = 6;
  EXPECT_EQ(wire_error(WireError::Kind::BadMagic).text(), "not a CSTP frame (bad magic)");
  EXPECT_EQ(wire_error(WireError::Kind::StreamEnded).text(), "the stream ended inside a CSTP frame");
  EXPECT_EQ(unknown.text(), "unknown CSTP frame type 6");
  EXPECT_EQ(wire_error(WireError::Kind::NoAddress).text(), "the gateway did not push a tunnel address");
  EXPECT_EQ(bad_header_error("X-CSTP-MTU").text(), "unusable X-CSTP-MTU header");
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
