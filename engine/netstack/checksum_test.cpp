/*
 * Checks the one's-complement sum against known values, against a plain loop over 16-bit words,
 * and against itself with the input cut into pieces. The pseudo-headers are compared with the same
 * bytes written out by hand, and the incremental update with a full sum over the changed header.
 */
#include "engine/netstack/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Checksum, Rfc1071Example) {
  const Bytes data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  Checksum sum;
  sum.add(data);
  // The words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2, whose complement is
  // 0x220d.
  EXPECT_EQ(sum.folded(), 0xddf2);
  EXPECT_EQ(internet_checksum(data), 0x220d);
}

TEST(Checksum, CapturedIpv4HeaderSumsToZero) {
  // 192.168.0.1 -> 192.168.0.199, UDP, checksum 0xb861.
  Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internet_checksum(header), 0);
  // With the checksum field zeroed the sum gives the value to store there, as a sender computes
  // it.
  header[10] = header[11] = 0;
  EXPECT_EQ(internet_checksum(header), 0xb861);
}

TEST(Checksum, SpansOfAnySizeSumAsOneBuffer) {
  Bytes data(37);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::uint16_t whole = internet_checksum(data);
  for (std::size_t cut1 : {0, 1, 2, 3, 7}) {
    // Where cut2 equals cut1 the middle span is empty, and after an odd cut it must leave the
    // pending half word alone. A cut at 36 leaves a single last byte.
    for (std::size_t cut2 : {cut1, cut1 + 1, cut1 + 5, std::size_t{36}}) {
      Checksum sum;
      sum.add(std::span(data).first(cut1));
      sum.add(std::span(data).subspan(cut1, cut2 - cut1));
      sum.add(std::span(data).subspan(cut2));
      EXPECT_EQ(sum.finish(), whole) << cut1 << " " << cut2;
    }
  }
}

// The word-at-a-time sum against the plain one over 16-bit words, for
// lengths around its step, carries (all ones) and an odd start.
TEST(Checksum, LongSpansSumAsWordByWord) {
  const auto plain = [](std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // A missing last byte counts as zero, the low half of the final word.
      sum += static_cast<std::uint32_t>(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  };
  std::uint32_t seed = 7;
  // The eight-byte steps begin at 16 bytes, so 15 is summed by pairs alone, and the lengths after
  // 16 leave different tails.
  for (std::size_t length : {15, 16, 17, 23, 24, 25, 1448, 1460, 65535}) {
    for (bool ones : {false, true}) {
      Bytes data(length);
      for (auto& b : data) {
        seed = seed * 1103515245 + 12345;
        b = ones ? 0xFF : static_cast<std::uint8_t>(seed >> 16);
      }
      EXPECT_EQ(internet_checksum(data), plain(data)) << length << " " << ones;
      Checksum odd;
      // The second span first gives one byte to finish the open word, so here the eight-byte steps
      // need 18 bytes in all: 17 still goes by pairs, 23 does not.
      odd.add(std::span(data).first(1));
      odd.add(std::span(data).subspan(1));
      EXPECT_EQ(odd.finish(), plain(data)) << length << " " << ones;
    }
  }
}

TEST(Checksum, PseudoHeadersAreTheirFields) {
  const std::uint8_t src4[4] = {10, 0, 0, 1}, dst4[4] = {10, 0, 0, 2};
  Checksum v4;
  add_ipv4_pseudo_header(v4, src4, dst4, 17, 0x1234);
  Checksum v4_by_hand;
  v4_by_hand.add(Bytes{10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0x12, 0x34});
  EXPECT_EQ(v4.folded(), v4_by_hand.folded());

  std::uint8_t src6[16] = {0xfd, 0}, dst6[16] = {0xfd, 0};
  src6[15] = 1;
  dst6[15] = 2;
  Checksum v6;
  // The length exceeds 16 bits, so a sum that dropped its upper half would differ.
  add_ipv6_pseudo_header(v6, src6, dst6, 6, 0x10020);
  Checksum v6_by_hand;
  v6_by_hand.add(src6);
  v6_by_hand.add(dst6);
  v6_by_hand.add(Bytes{0, 1, 0, 0x20, 0, 0, 0, 6});
  EXPECT_EQ(v6.folded(), v6_by_hand.folded());
}

TEST(Checksum, IncrementalUpdate) {
  // RFC 1624's own case, where the older formula answered 0xFFFF.
  EXPECT_EQ(checksum_update(0xdd2f, 0x5555, 0x3285), 0x0000);

  Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  for (std::uint16_t ttl_proto : {0x3f11, 0x0011, 0xff06, 0x4011}) {
    Bytes changed = header;
    changed[8] = static_cast<std::uint8_t>(ttl_proto >> 8);
    changed[9] = static_cast<std::uint8_t>(ttl_proto);
    // TTL and protocol share one word, and the update takes whole words. For 0x3f11 the sum is
    // 0x479e + 0xbfee + 0x3f11 = 0x1469d, folded 0x469e, complement 0xb961. The last value changes
    // nothing and must give 0xb861 back.
    const std::uint16_t updated = checksum_update(0xb861, 0x4011, ttl_proto);
    changed[10] = static_cast<std::uint8_t>(updated >> 8);
    changed[11] = static_cast<std::uint8_t>(updated);
    EXPECT_EQ(internet_checksum(changed), 0) << std::hex << ttl_proto;
  }
}

}  // namespace
}  // namespace vexo::engine::netstack
