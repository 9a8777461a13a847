/*
 * Builds real packets with the netstack builders, bends single header bytes, and compares the
 * answers of the tunnel checks with tables of expected results. The checksum test goes further and
 * compares whole packets, so a stray write anywhere in the buffer shows up. Byte offsets in the
 * tests assume headers without options: 20 bytes for IPv4, 40 for IPv6.
 */
#include "engine/netstack/tunnel_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/wire.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Ipv4Address kStack4{172, 16, 0, 2};
const Ipv6Address kStack6{0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Ipv6Address kPeer6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// Copies just the built bytes, dropping the unused rest of the buffer. The optional is read
// without a test, so the builder must have succeeded.
Bytes packet(std::optional<MutableBytes> built) { return Bytes(built->begin(), built->end()); }

Bytes udp4(Ipv4Address src, Ipv4Address dst, std::size_t payload = 3) {
  // The 100 bytes hold 28 bytes of IPv4 and UDP header, which leaves at most 72 for the payload.
  Bytes out(100);
  const Bytes data(payload, 0x5a);
  return packet(build_udp(out, Ipv4Params{src, dst}, UdpParams{53, 4000}, data));
}
Bytes tcp6(Ipv6Address src, Ipv6Address dst) {
  Bytes out(100);
  return packet(build_tcp(out, Ipv6Params{src, dst}, TcpParams{}, {}));
}
Bytes icmp4(Ipv4Address src, Ipv4Address dst) {
  Bytes out(100);
  return packet(build_icmp_echo(out, Ipv4Params{src, dst}, IcmpEchoParams{kIcmpEchoReply}, {}));
}

session::IpNetwork network(const std::string& text) { return *session::parse_ip_network(text); }

TEST(TunnelChecks, SourceAllowed) {
  // The /33 ends inside a byte: kPeer6 has 0 as its fifth byte and matches, while 0x80 there flips
  // the 33rd bit and falls outside.
  const std::vector<session::IpNetwork> allowed{network("10.8.0.0/16"), network("2001:db8::/33"),
                                                network("192.0.2.77/32")};
  const struct {
    std::string name;
    Bytes packet;
    bool ok;
  } cases[] = {
      {"in a /16", udp4({10, 8, 200, 1}, kStack4), true},
      {"next to the /16", udp4({10, 9, 0, 1}, kStack4), false},
      {"the /32", udp4({192, 0, 2, 77}, kStack4), true},
      {"next to the /32", udp4({192, 0, 2, 76}, kStack4), false},
      {"IPv6 in a /33", tcp6(kPeer6, kStack6), true},
      {"IPv6 past the /33", tcp6({0x20, 0x01, 0x0d, 0xb8, 0x80}, kStack6), false},
      {"an IPv4-looking IPv6 source", tcp6({10, 8, 0, 1}, kStack6), false},
      {"too short for a source", Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 8}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet_source_allowed(c.packet, allowed), c.ok) << c.name;
    EXPECT_TRUE(packet_source_allowed(c.packet, {})) << c.name;  // an empty list allows all
  }
  EXPECT_TRUE(packet_source_allowed(udp4({0, 0, 0, 0}, kStack4), std::vector{network("10.0.0.0/0")}));
  EXPECT_TRUE(packet_source_allowed(tcp6(kPeer6, kStack6), std::vector{network("::/0")}));
}

TEST(TunnelChecks, ForStack) {
  Bytes short_header = udp4({10, 0, 0, 1}, kStack4);
  // Version 4 with a header length of 4 words, or 16 bytes, which is below the 20-byte minimum.
  short_header[0] = 0x44;
  Bytes v6_long_payload = tcp6(kPeer6, kStack6);
  // Byte 5 is the low byte of the IPv6 payload length, which now claims one byte more than the
  // buffer holds.
  v6_long_payload[5] += 1;
  Bytes v6_hop_by_hop = tcp6(kPeer6, kStack6);
  // Next header 0 announces hop-by-hop options. The check looks at this first value only and does
  // not walk on to the TCP header behind it.
  v6_hop_by_hop[6] = 0;
  Bytes version5 = udp4({10, 0, 0, 1}, kStack4);
  version5[0] = 0x55;
  const struct {
    std::string name;
    Bytes packet;
    bool with_v6;
    bool ok;
  } cases[] = {
      {"UDP to the stack", udp4({10, 0, 0, 1}, kStack4), false, true},
      {"UDP elsewhere", udp4({10, 0, 0, 1}, {172, 16, 0, 3}), false, false},
      {"ICMP to the stack", icmp4({10, 0, 0, 1}, kStack4), false, false},
      {"IHL 4", short_header, false, false},
      {"19 bytes", Bytes(short_header.begin(), short_header.begin() + 19), false, false},
      {"version 5", version5, true, false},
      {"TCP over IPv6 to the stack", tcp6(kPeer6, kStack6), true, true},
      {"IPv6 without a stack address", tcp6(kPeer6, kStack6), false, false},
      {"IPv6 elsewhere", tcp6(kPeer6, kPeer6), true, false},
      {"IPv6 payload past the buffer", v6_long_payload, true, false},
      {"IPv6 extension header", v6_hop_by_hop, true, false},
      {"39 bytes of IPv6", Bytes(v6_hop_by_hop.begin(), v6_hop_by_hop.begin() + 39), true, false},
      {"empty", {}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet_for_stack(c.packet, kStack4, c.with_v6 ? std::optional(kStack6) : std::nullopt), c.ok) << c.name;
  }
}

// The field sits at 20 bytes of IPv4 header plus 6 into the UDP header.
std::uint16_t udp_checksum_field(const Bytes& p) { return wire::load16(p, 26); }

TEST(TunnelChecks, UdpChecksumPreparation) {
  // A datagram sent without a checksum gets the one the builder computes.
  const Bytes built = udp4({10, 0, 0, 1}, kStack4);
  Bytes zero = built;
  zero[26] = zero[27] = 0;
  EXPECT_TRUE(prepare_udp_checksum(zero));
  EXPECT_EQ(zero, built);

  // A wrong one is replaced too.
  Bytes wrong = built;
  // Flipping one bit is certain to make the checksum differ from the built one.
  wrong[27] ^= 0x40;
  EXPECT_TRUE(prepare_udp_checksum(wrong));
  EXPECT_EQ(wrong, built);

  // Find a payload byte whose datagram sums to 0: that goes out as 0xFFFF.
  Bytes summing_to_zero;
  // The two payload bytes form one aligned 16-bit word. Running it through all its values moves
  // the sum through every possible result, so one of them gives 0.
  for (int b = 0; b < 0x10000 && summing_to_zero.empty(); ++b) {
    Bytes p = udp4({10, 0, 0, 1}, kStack4, 2);
    p[28] = static_cast<std::uint8_t>(b >> 8);
    p[29] = static_cast<std::uint8_t>(b);
    p[26] = p[27] = 0;
    // The field was cleared just above because the sum includes it, as in prepare_udp_checksum.
    if (transport_checksum(*parse_ip(p), ConstBytes(p).subspan(20)) == 0) summing_to_zero = p;
  }
  ASSERT_FALSE(summing_to_zero.empty());
  EXPECT_TRUE(prepare_udp_checksum(summing_to_zero));
  EXPECT_EQ(udp_checksum_field(summing_to_zero), 0xFFFF);
  // Summing over a datagram with its correct checksum in place gives 0, and 0xFFFF keeps that
  // true.
  EXPECT_EQ(transport_checksum(*parse_ip(summing_to_zero), ConstBytes(summing_to_zero).subspan(20)), 0);

  // Everything else passes unchanged.
  Bytes long_udp = built;
  // The UDP length now runs one byte past the IP payload, so parse_udp must refuse it.
  long_udp[25] += 1;
  Bytes fragment = built;
  // Sets the more-fragments flag.
  fragment[6] |= 0x20;
  Bytes v6_udp(100);
  v6_udp.resize(build_udp(v6_udp, Ipv6Params{kPeer6, kStack6}, UdpParams{1, 2}, {})->size());
  // The IPv6 UDP checksum is at 40 + 6. It is cleared to show that it stays 0.
  v6_udp[46] = v6_udp[47] = 0;
  Bytes tcp4(100);
  tcp4.resize(build_tcp(tcp4, Ipv4Params{{10, 0, 0, 1}, kStack4}, TcpParams{}, {})->size());
  // Byte 36 is the first TCP checksum byte (20 + 16); a broken one must not be repaired.
  tcp4[36] ^= 0xff;
  for (Bytes p : {long_udp, fragment, v6_udp, tcp4, Bytes(built.begin(), built.begin() + 27), Bytes{}}) {
    const Bytes before = p;
    EXPECT_FALSE(prepare_udp_checksum(p));
    EXPECT_EQ(p, before);
  }
}

}  // namespace
}  // namespace vexo::engine::netstack
