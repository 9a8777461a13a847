// WebSocket frames without I/O: the headers a server may send and the ones
// refused, the client's header forms, and the word-wide masking against
// the byte-wise rule of RFC 6455 section 5.3.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/proxy/transport/ws/ws_frame.hpp"

namespace vexo::engine::proxy::transport::ws {
namespace {

using B = std::vector<std::uint8_t>;

TEST(WsFrame, ServerHeaders) {
  const struct {
    const char* what;
    B bytes;
    std::optional<FrameHeader> want;  // none with no fault: more bytes needed
    std::optional<FrameFault> fault;
  } cases[] = {
      {"one byte", {0x82}, std::nullopt, std::nullopt},
      {"short binary", {0x82, 0x05}, FrameHeader{WsOpcode::Binary, true, 5, 2}, std::nullopt},
      {"first fragment", {0x02, 0x7d}, FrameHeader{WsOpcode::Binary, false, 125, 2}, std::nullopt},
      {"16-bit length, cut", {0x82, 0x7e, 0x01}, std::nullopt, std::nullopt},
      {"16-bit length", {0x80, 0x7e, 0x01, 0x00}, FrameHeader{WsOpcode::Continuation, true, 256, 4}, std::nullopt},
      {"64-bit length",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70},
       FrameHeader{WsOpcode::Binary, true, 70000, 10},
       std::nullopt},
      {"ping", {0x89, 0x00}, FrameHeader{WsOpcode::Ping, true, 0, 2}, std::nullopt},
      {"reserved bit", {0xc2, 0x01}, std::nullopt, FrameFault::Reserved},
      {"unknown opcode", {0x83, 0x01}, std::nullopt, FrameFault::Reserved},
      {"masked by the server", {0x82, 0x81}, std::nullopt, FrameFault::Masked},
      {"fragmented ping", {0x09, 0x00}, std::nullopt, FrameFault::BadControl},
      {"long close", {0x88, 0x7e, 0x00, 0x80}, std::nullopt, FrameFault::BadControl},
      {"16-bit form for a short length", {0x82, 0x7e, 0x00, 0x10}, std::nullopt, FrameFault::BadLength},
      {"64-bit form for a 16-bit length",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
       std::nullopt,
       FrameFault::BadLength},
      {"top bit of a 64-bit length", {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, FrameFault::BadLength},
  };
  for (const auto& c : cases) {
    const ParsedHeader got = parse_server_header(c.bytes);
    EXPECT_EQ(got.fault, c.fault) << c.what;
    ASSERT_EQ(got.header.has_value(), c.want.has_value()) << c.what;
    if (!c.want) continue;
    EXPECT_EQ(got.header->opcode, c.want->opcode) << c.what;
    EXPECT_EQ(got.header->fin, c.want->fin) << c.what;
    EXPECT_EQ(got.header->payload_size, c.want->payload_size) << c.what;
    EXPECT_EQ(got.header->header_size, c.want->header_size) << c.what;
  }
}

TEST(WsFrame, ClientHeaderForms) {
  const MaskKey key{1, 2, 3, 4};
  const struct {
    std::uint64_t size;
    B want;
  } cases[] = {
      {0, {0x82, 0x80, 1, 2, 3, 4}},
      {125, {0x82, 0xfd, 1, 2, 3, 4}},
      {126, {0x82, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}},
      {65535, {0x82, 0xfe, 0xff, 0xff, 1, 2, 3, 4}},
      {65536, {0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxFrameHeader> out{};
    const std::size_t n = write_client_header(WsOpcode::Binary, c.size, key, out);
    EXPECT_EQ(B(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.want) << c.size;
  }
}

TEST(WsFrame, MaskingMatchesTheByteRule) {
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  B data(203);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Every length up to past three words, from every phase and from an
  // unaligned start, into another buffer and in place.
  for (std::size_t phase = 0; phase < 4; ++phase) {
    for (std::size_t start = 0; start < 3; ++start) {
      for (std::size_t n = 0; n + start <= 29; ++n) {
        const std::span<const std::uint8_t> in(data.data() + start, n);
        B want(n);
        for (std::size_t i = 0; i < n; ++i) want[i] = in[i] ^ key[(phase + i) % 4];
        B out(n + 1, 0xee);
        mask_copy(in, out.data(), key, phase);
        EXPECT_EQ(B(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), want) << phase << " " << n;
        EXPECT_EQ(out[n], 0xee) << "wrote past the end";
        B same(in.begin(), in.end());
        mask_copy(same, same.data(), key, phase);
        EXPECT_EQ(same, want) << "in place " << phase << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::ws
