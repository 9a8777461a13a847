#include "engine/netstack/headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4_udp(std::size_t payload = 4) {
  Bytes out(64);
  const Bytes data(payload, 0xab);
  auto built = build_udp(out, Ipv4Params{{10, 0, 0, 1}, {10, 0, 0, 2}}, UdpParams{1000, 53}, data);
  return Bytes(built->begin(), built->end());
}

Bytes ipv6_tcp() {
  Bytes out(128);
  Ipv6Params ip;
  ip.source[0] = ip.destination[0] = 0xfd;
  ip.destination[15] = 2;
  auto built = build_tcp(out, ip,
                         TcpParams{.source_port = 1, .destination_port = 2, .flags = tcp_flag::syn, .options = {}}, {});
  return Bytes(built->begin(), built->end());
}

struct Case {
  std::string name;
  Bytes bytes;
  ParseError error;
};

template <typename F>
Bytes with(Bytes b, F&& change) {
  change(b);
  return b;
}

TEST(Ipv4Parse, RefusesMalformedHeaders) {
  const Bytes good = ipv4_udp();
  const std::vector<Case> cases{
      {"empty", {}, ParseError::truncated},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), ParseError::truncated},
      {"version 6", with(good, [](Bytes& b) { b[0] = 0x65; }), ParseError::bad_version},
      {"IHL 4", with(good, [](Bytes& b) { b[0] = 0x44; }), ParseError::bad_header_length},
      {"IHL past the buffer", with(good, [](Bytes& b) { b[0] = 0x4f; }), ParseError::bad_header_length},
      {"total below header", with(good, [](Bytes& b) { b[2] = 0, b[3] = 19; }), ParseError::bad_length},
      {"total past buffer", with(good, [](Bytes& b) { b[3] = static_cast<std::uint8_t>(b.size() + 1); }),
       ParseError::bad_length},
      {"total 65535", with(good, [](Bytes& b) { b[2] = b[3] = 0xff; }), ParseError::bad_length},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv4(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
    EXPECT_FALSE(parse_ip(c.bytes)) << c.name;
  }
}

TEST(Ipv4Parse, ReadsFieldsFragmentsAndTrailingBytes) {
  Bytes b = ipv4_udp();
  b.insert(b.end(), {1, 2, 3});  // link padding past the total length
  b[6] = 0x20 | 0x01;            // more fragments, offset 256 words
  const auto h = parse_ipv4(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total_length, 32);
  EXPECT_EQ(h->payload.size(), 12u);
  EXPECT_TRUE(h->more_fragments);
  EXPECT_EQ(h->fragment_offset, 256);
  EXPECT_TRUE(h->is_fragment());
  EXPECT_FALSE(h->checksum_valid());  // the flags changed under it
  EXPECT_EQ(h->source, (Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(h->protocol, kProtocolUdp);

  // Options lie between the fixed header and the payload.
  Bytes opts = ipv4_udp();
  opts.insert(opts.begin() + 20, {1, 1, 1, 0});
  opts[0] = 0x46;
  opts[3] += 4;
  const auto o = parse_ipv4(opts);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->options.size(), 4u);
  EXPECT_EQ(o->payload.size(), 12u);
}

TEST(Ipv6Parse, RefusesMalformedHeaders) {
  const Bytes good = ipv6_tcp();
  const std::vector<Case> cases{
      {"39 bytes", Bytes(good.begin(), good.begin() + 39), ParseError::truncated},
      {"version 4", with(good, [](Bytes& b) { b[0] = 0x40; }), ParseError::bad_version},
      {"payload past buffer", with(good, [](Bytes& b) { b[5] = static_cast<std::uint8_t>(b.size() - 39); }),
       ParseError::bad_length},
      {"payload 65535", with(good, [](Bytes& b) { b[4] = b[5] = 0xff; }), ParseError::bad_length},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv6(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
  // Extension headers are not walked: the packet is "other".
  const auto hop_by_hop = parse_ip(with(good, [](Bytes& b) { b[6] = 0; }));
  ASSERT_TRUE(hop_by_hop);
  EXPECT_EQ(hop_by_hop->transport(), Transport::other);
}

TEST(TcpParse, RefusesMalformedSegments) {
  const Bytes good = ipv6_tcp();
  const Bytes seg(good.begin() + 40, good.end());
  auto with_options = [&](Bytes options) {
    // Sized once: inserting after a copied range makes GCC 12 at -O3 report
    // a copy past its end.
    Bytes s(20 + options.size());
    std::copy(options.begin(), options.end(), std::copy(seg.begin(), seg.begin() + 20, s.begin()));
    s[12] = static_cast<std::uint8_t>(s.size() / 4 << 4);
    return s;
  };
  const std::vector<Case> cases{
      {"19 bytes", Bytes(seg.begin(), seg.begin() + 19), ParseError::truncated},
      {"data offset 4", with(seg, [](Bytes& s) { s[12] = 0x40; }), ParseError::bad_header_length},
      {"data offset past segment", with(seg, [](Bytes& s) { s[12] = 0xf0; }), ParseError::bad_header_length},
      {"kind without length", with_options({1, 1, 1, 2}), ParseError::bad_option},
      {"length past options", with_options({2, 6, 0, 0}), ParseError::bad_option},
      {"length 1", with_options({30, 1, 0, 0}), ParseError::bad_option},
      {"MSS of 3", with_options({2, 3, 0, 0}), ParseError::bad_option},
      {"window scale of 4", with_options({3, 4, 0, 0}), ParseError::bad_option},
      {"SACK-permitted of 3", with_options({4, 3, 0, 0}), ParseError::bad_option},
      {"SACK of no block", with_options({1, 1, 5, 2}), ParseError::bad_option},
      {"SACK of 1.5 blocks", with_options({5, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ParseError::bad_option},
      {"timestamps of 8", with_options({8, 8, 0, 0, 0, 0, 0, 0}), ParseError::bad_option},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_tcp(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
  // Unknown options are skipped; the end-of-list option ends reading.
  const auto skipped = parse_tcp(with_options({30, 4, 9, 9, 2, 4, 5, 0xb4, 0, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->options.mss, 1460);
  // The last SACK option counts, with its blocks only.
  const auto twice = parse_tcp_options(
      Bytes{5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 5, 10, 0, 0, 0, 7, 0, 0, 0, 8});
  ASSERT_TRUE(twice);
  TcpOptions last;
  last.sack_count = 1;
  last.sack[0] = {7, 8};
  EXPECT_EQ(*twice, last);
  EXPECT_EQ(twice->sack[1], SackBlock{});
  // Five blocks need 42 bytes, more than a header holds.
  EXPECT_FALSE(parse_tcp_options(with(Bytes(42), [](Bytes& o) { o[0] = 5, o[1] = 42; })));
}

TEST(UdpParse, RefusesInconsistentLengths) {
  const Bytes good = ipv4_udp();
  const Bytes dgram(good.begin() + 20, good.end());
  const std::vector<Case> cases{
      {"7 bytes", Bytes(dgram.begin(), dgram.begin() + 7), ParseError::truncated},
      {"length 7", with(dgram, [](Bytes& d) { d[5] = 7; }), ParseError::bad_length},
      {"length past segment", with(dgram, [](Bytes& d) { d[5] = 13; }), ParseError::bad_length},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_udp(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
  const auto shorter = parse_udp(with(dgram, [](Bytes& d) { d[5] = 9; }));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->payload.size(), 1u);
}

TEST(IcmpParse, TakesEchoOnly) {
  const Bytes request{8, 0, 0, 0, 0x12, 0x34, 0, 7, 'p'};
  const auto echo = parse_icmp_echo(request, false);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->identifier, 0x1234);
  EXPECT_EQ(echo->sequence, 7);
  EXPECT_EQ(echo->payload.size(), 1u);
  EXPECT_EQ(parse_icmp_echo(Bytes(request.begin(), request.begin() + 7), false).error(), ParseError::truncated);
  EXPECT_EQ(parse_icmp_echo(with(request, [](Bytes& m) { m[0] = 3; }), false).error(), ParseError::not_echo);
  EXPECT_EQ(parse_icmp_echo(request, true).error(), ParseError::not_echo);
  EXPECT_TRUE(parse_icmp_echo(with(request, [](Bytes& m) { m[0] = kIcmpv6EchoReply; }), true));
}

}  // namespace
}  // namespace vexo::engine::netstack
