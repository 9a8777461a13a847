/*
 * Runs syn_mss and clamp_mss over hand-built packets. A SegmentSpec describes how a packet differs
 * from a plain SYN-ACK announcing 1460, and mss_test_packet turns it into bytes with correct
 * checksums. Since the input starts out valid, a checksum that fails afterwards points at the
 * rewrite.
 */
#include "engine/proxy/openconnect/mss.hpp"

#include <gtest/gtest.h>

#include "engine/netstack/checksum.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SegmentSpec {
  std::uint8_t flags = netstack::tcp_flag::syn | netstack::tcp_flag::ack;
  // Kind 2, length 4, then the value: 0x05b4 is 1460.
  Bytes options = {0x02, 0x04, 0x05, 0xb4};  // MSS 1460
  std::uint16_t fragment = 0;                // flags and offset word
  std::uint8_t protocol = netstack::kProtocolTcp;
};

// An IPv4 TCP segment with valid checksums.
Bytes mss_test_packet(const SegmentSpec& spec) {
  // The option bytes must come in multiples of 4, because the header length below is stored in
  // 32-bit words.
  const std::size_t tcp_length = 20 + spec.options.size();
  Bytes p(20 + tcp_length, 0);
  // Version 4 with a header of 5 words, so TCP starts at byte 20.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(spec.fragment >> 8);
  p[7] = static_cast<std::uint8_t>(spec.fragment);
  p[8] = 64;
  p[9] = spec.protocol;
  const Bytes src = {10, 0, 0, 1}, dst = {192, 168, 1, 2};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Summed while bytes 10 and 11 are still zero, as the checksum requires.
  const auto ip_sum = netstack::internet_checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  auto* t = p.data() + 20;
  t[0] = 0x01;
  t[1] = 0xbb;
  t[2] = 0xc0;
  t[3] = 0x00;
  // With the default options this is 24 / 4 = 6, stored as 0x60.
  t[12] = static_cast<std::uint8_t>((tcp_length / 4) << 4);
  t[13] = spec.flags;
  t[14] = 0xff;
  std::copy(spec.options.begin(), spec.options.end(), t + 20);
  netstack::Checksum sum;
  netstack::add_ipv4_pseudo_header(sum, std::span<const std::uint8_t, 4>(p.data() + 12, 4),
                                   std::span<const std::uint8_t, 4>(p.data() + 16, 4), spec.protocol,
                                   static_cast<std::uint16_t>(tcp_length));
  sum.add(std::span(p).subspan(20));
  const auto tcp_sum = sum.finish();
  t[16] = static_cast<std::uint8_t>(tcp_sum >> 8);
  t[17] = static_cast<std::uint8_t>(tcp_sum);
  return p;
}

bool tcp_checksum_valid(const Bytes& packet) {
  const auto ip = netstack::parse_ip(packet);
  // Summing a segment with its checksum still in place gives zero when the checksum is right.
  return ip && netstack::transport_checksum(*ip, ip->payload) == 0;
}

TEST(MssClamp, ClampsAndRecords) {
  struct Case {
    const char* what;
    SegmentSpec spec;
    std::uint16_t limit;
    bool clamp, record;
    bool changed;
    std::optional<std::uint16_t> mss_after;
    std::uint16_t largest_seen;
  };
  // In the window scale case the MSS option starts 4 bytes into the options, after a one-byte NOP
  // and a three-byte option, so the walk has to step over both forms. Where the walk ends early,
  // the 1460 further on must be ignored and 536 recorded. The fragment words 0x2000 and 0x0001 set
  // the more-fragments flag and a nonzero offset.
  const Case cases[] = {
      {"SYN-ACK 1460 clamped to 1260", {}, 1260, true, false, true, 1260, 0},
      {"SYN-ACK 1200 under the limit", {.options = {0x02, 0x04, 0x04, 0xb0}}, 1260, true, false, false, 1200, 0},
      {"recorded after the clamp", {}, 1260, true, true, true, 1260, 1260},
      {"recorded without clamping", {}, 1260, false, true, false, 1460, 1460},
      {"MSS after NOPs and a window scale",
       {.options = {0x01, 0x03, 0x03, 0x07, 0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x01, 0x01}},
       1000,
       true,
       true,
       true,
       1000,
       1000},
      {"no option counts as 536", {.options = {}}, 1260, true, true, false, 536, 536},
      {"option list ended by kind 0 before the MSS",
       {.options = {0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x00, 0x00}},
       1000,
       true,
       true,
       false,
       536,
       536},
      {"a zero option length ends the walk",
       {.options = {0x08, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x00, 0x00}},
       1000,
       true,
       true,
       false,
       536,
       536},
      {"non-SYN segment", {.flags = netstack::tcp_flag::ack}, 1000, true, true, false, std::nullopt, 0},
      {"more fragments", {.fragment = 0x2000}, 1000, true, true, false, std::nullopt, 0},
      {"fragment offset", {.fragment = 0x0001}, 1000, true, true, false, std::nullopt, 0},
      {"UDP", {.protocol = netstack::kProtocolUdp}, 1000, true, true, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto packet = mss_test_packet(c.spec);
    // Copied so that an unchanged result can be compared byte for byte, not just by its MSS.
    const auto before = packet;
    MssClampState state;
    state.limit = c.limit;
    EXPECT_EQ(clamp_mss(packet, state, c.clamp, c.record), c.changed) << c.what;
    EXPECT_EQ(syn_mss(packet), c.mss_after) << c.what;
    EXPECT_EQ(state.largest_seen, c.largest_seen) << c.what;
    EXPECT_TRUE(tcp_checksum_valid(packet)) << c.what;
    if (!c.changed) {
      EXPECT_EQ(packet, before) << c.what;
    }
  }
}

TEST(MssClamp, Ipv6SynPassesUnchanged) {
  // A 40-byte IPv6 header and a bare 20-byte TCP SYN. Nothing is recorded either, not even the
  // implied 536.
  Bytes packet(60, 0);
  packet[0] = 0x60;
  packet[5] = 20;
  packet[6] = netstack::kProtocolTcp;
  packet[40 + 12] = 0x50;
  packet[40 + 13] = netstack::tcp_flag::syn;
  const auto before = packet;
  MssClampState state;
  EXPECT_FALSE(clamp_mss(packet, state, true, true));
  EXPECT_EQ(packet, before);
  EXPECT_EQ(state.largest_seen, 0);
}

TEST(MssClamp, LargestSeenOnlyGrows) {
  MssClampState state;
  // Announces 0x0500, which is 1280, and then 0x0200, which is 512. The larger comes first, so
  // simply storing the latest value would fail the check.
  for (const Bytes& options : {Bytes{0x02, 0x04, 0x05, 0x00}, Bytes{0x02, 0x04, 0x02, 0x00}}) {
    auto packet = mss_test_packet({.options = options});
    clamp_mss(packet, state, false, true);
  }
  EXPECT_EQ(state.largest_seen, 0x0500);
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
