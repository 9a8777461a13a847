/*
 * Builds TCP, UDP and ICMP echo packets over both IP versions and reads them back with the parsers
 * of headers.hpp, so each side checks the other. A table gives the builders one call shape, a
 * buffer and a payload in and the packet out, and most tests loop over it. Parsed packets pass
 * through the IP check first, whose result the transport check then takes. The expected values are
 * partly repeated as literals, so a parameter changed in the fixtures must change there too.
 */
#include "engine/netstack/builders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

Ipv4Params ip4() {
  Ipv4Params ip{{10, 1, 2, 3}, {192, 168, 7, 9}};
  ip.ttl = 33;
  ip.tos = 0xb8;
  ip.identification = 0x4242;
  return ip;
}

Ipv6Params ip6() {
  Ipv6Params ip;
  ip.source = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ip.destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xef};
  ip.hop_limit = 7;
  ip.traffic_class = 0x2e;
  // The label uses all 20 bits. With version 6 and traffic class 0x2e the first header word is
  // 0x62eabcde, so a wrong shift shows in one of the fields.
  ip.flow_label = 0xabcde;
  return ip;
}

TcpParams tcp() {
  TcpParams t{.source_port = 40000,
              .destination_port = 443,
              .sequence = 0xdeadbeef,
              .acknowledgment = 17,
              .flags = tcp_flag::ack | tcp_flag::psh,
              .window = 5000,
              .urgent_pointer = 0,
              .options = {}};
  // The options below take 36 bytes when each is rounded up to whole words: 4 for the MSS, 4 for
  // the window scale, 4 for SACK permitted, 12 for the timestamps and 12 for one SACK block. The
  // table's header sizes count on this.
  t.options.mss = 1360;
  t.options.window_scale = 7;
  t.options.sack_permitted = true;
  t.options.timestamps = TcpTimestamps{123456, 654321};
  t.options.sack_count = 1;
  t.options.sack[0] = {100, 200};
  return t;
}

// The IP layer as built, with a valid transport checksum.
IpPacket parsed_ip(MutableBytes packet, bool v6, std::uint8_t protocol) {
  auto ip = parse_ip(packet);
  EXPECT_TRUE(ip);
  // ASSERT_TRUE would not compile in a function that returns a value, so the failure is recorded
  // above and the function is left by hand before `ip` is dereferenced.
  if (!ip) return {};
  EXPECT_EQ(ip->v6, v6);
  EXPECT_EQ(ip->protocol, protocol);
  if (v6) {
    EXPECT_EQ(ip->ipv6.hop_limit, 7);
    EXPECT_EQ(ip->ipv6.traffic_class, 0x2e);
    EXPECT_EQ(ip->ipv6.flow_label, 0xabcdeu);
    EXPECT_EQ(ip->ipv6.source, ip6().source);
    EXPECT_EQ(ip->ipv6.destination, ip6().destination);
  } else {
    EXPECT_TRUE(ip->ipv4.checksum_valid());
    EXPECT_EQ(ip->ipv4.ttl, 33);
    EXPECT_EQ(ip->ipv4.tos, 0xb8);
    EXPECT_EQ(ip->ipv4.identification, 0x4242);
    EXPECT_TRUE(ip->ipv4.dont_fragment);
    EXPECT_FALSE(ip->ipv4.is_fragment());
    EXPECT_EQ(ip->ipv4.source, ip4().source);
    EXPECT_EQ(ip->ipv4.destination, ip4().destination);
  }
  // The payload is cut by the length field, so it ends at the packet's end only if the builder
  // wrote the exact length.
  EXPECT_EQ(ip->payload.data() + ip->payload.size(), packet.data() + packet.size());
  return *ip;
}

struct Builder {
  std::string name;
  bool v6;
  std::uint8_t protocol;
  // Also the offset of the payload in the built packet, which the in-place test relies on.
  std::size_t headers;  // IP and transport header bytes
  std::function<std::optional<MutableBytes>(MutableBytes, ConstBytes)> build;
};

std::vector<Builder> builders() {
  // The ICMP lambdas capture these by copy, as the locals are gone once the table is returned. The
  // types must match those expect_transport expects: a request over IPv4, a reply over IPv6.
  const IcmpEchoParams request4{kIcmpEchoRequest, 0, 0x77, 9};
  const IcmpEchoParams reply6{kIcmpv6EchoReply, 0, 0x77, 9};
  return {
      {"ipv4 tcp", false, kProtocolTcp, 20 + 20 + 36, [](auto o, auto p) { return build_tcp(o, ip4(), tcp(), p); }},
      {"ipv6 tcp", true, kProtocolTcp, 40 + 20 + 36, [](auto o, auto p) { return build_tcp(o, ip6(), tcp(), p); }},
      {"ipv4 udp", false, kProtocolUdp, 28,
       [](auto o, auto p) {
         return build_udp(o, ip4(), UdpParams{5353, 53}, p);
       }},
      {"ipv6 udp", true, kProtocolUdp, 48,
       [](auto o, auto p) {
         return build_udp(o, ip6(), UdpParams{5353, 53}, p);
       }},
      {"ipv4 icmp", false, kProtocolIcmp, 28, [=](auto o, auto p) { return build_icmp_echo(o, ip4(), request4, p); }},
      {"ipv6 icmp", true, kProtocolIcmpv6, 48, [=](auto o, auto p) { return build_icmp_echo(o, ip6(), reply6, p); }},
  };
}

void expect_transport(const Builder& b, const IpPacket& ip, ConstBytes payload) {
  const auto same = [&](ConstBytes got) {
    // The sizes are compared first because this form of std::equal reads as many bytes from
    // `payload` as `got` has.
    return got.size() == payload.size() && std::equal(got.begin(), got.end(), payload.begin());
  };
  switch (ip.protocol) {
    case kProtocolTcp: {
      const auto t = parse_tcp(ip.payload);
      ASSERT_TRUE(t) << b.name;
      EXPECT_EQ(t->source_port, 40000);
      EXPECT_EQ(t->destination_port, 443);
      EXPECT_EQ(t->sequence, 0xdeadbeefu);
      EXPECT_EQ(t->acknowledgment, 17u);
      EXPECT_EQ(t->flags, tcp_flag::ack | tcp_flag::psh);
      EXPECT_EQ(t->window, 5000);
      EXPECT_EQ(t->options, tcp().options);
      EXPECT_TRUE(same(t->payload)) << b.name;
      // The segment is summed with its stored checksum in it, which gives 0 when that checksum is
      // right.
      EXPECT_EQ(transport_checksum(ip, ip.payload), 0) << b.name;
      break;
    }
    case kProtocolUdp: {
      const auto u = parse_udp(ip.payload);
      ASSERT_TRUE(u) << b.name;
      EXPECT_EQ(u->source_port, 5353);
      EXPECT_EQ(u->destination_port, 53);
      // In UDP a stored 0 means that no checksum was computed (RFC 768), so the field must hold
      // something else.
      EXPECT_NE(u->checksum, 0);
      EXPECT_TRUE(same(u->payload)) << b.name;
      EXPECT_EQ(transport_checksum(ip, u->datagram), 0) << b.name;
      break;
    }
    default: {
      const auto e = parse_icmp_echo(ip.payload, ip.v6);
      ASSERT_TRUE(e) << b.name;
      EXPECT_EQ(e->type, ip.v6 ? kIcmpv6EchoReply : kIcmpEchoRequest);
      EXPECT_EQ(e->identifier, 0x77);
      EXPECT_EQ(e->sequence, 9);
      EXPECT_TRUE(same(e->payload)) << b.name;
      EXPECT_EQ(transport_checksum(ip, ip.payload), 0) << b.name;
    }
  }
}

TEST(Builders, BuildThenParse) {
  for (const auto& b : builders()) {
    for (std::size_t n : {0, 1, 33}) {
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      // Five spare bytes show that the builder answers only what it wrote, and the 0xee fill
      // exposes a header byte it leaves unset.
      Bytes out(b.headers + n + 5, 0xee);
      const auto built = b.build(out, payload);
      ASSERT_TRUE(built) << b.name;
      ASSERT_EQ(built->size(), b.headers + n) << b.name;
      EXPECT_EQ(built->data(), out.data());
      expect_transport(b, parsed_ip(*built, b.v6, b.protocol), payload);
    }
  }
}

TEST(Builders, PayloadAlreadyInPlace) {
  for (const auto& b : builders()) {
    const Bytes payload{'h', 'e', 'l', 'l', 'o'};
    Bytes out(b.headers + payload.size());
    std::memcpy(out.data() + b.headers, payload.data(), payload.size());
    // The payload aliases the output here; the separate `payload` keeps the expected bytes should
    // the builder overwrite them.
    const auto built = b.build(out, ConstBytes(out).subspan(b.headers));
    ASSERT_TRUE(built) << b.name;
    expect_transport(b, parsed_ip(*built, b.v6, b.protocol), payload);
  }
}

TEST(Builders, RefuseBuffersTooSmallAndPacketsTooLong) {
  for (const auto& b : builders()) {
    Bytes payload(10);
    Bytes out(b.headers + payload.size() - 1);
    EXPECT_FALSE(b.build(out, payload)) << b.name;
    EXPECT_FALSE(b.build({}, {})) << b.name;
    Bytes huge(70000);
    Bytes big_out(80000);
    // The buffer has room, so only the length fields can refuse. IPv4's total length counts its
    // header, IPv6's payload length leaves out its 40 bytes. For UDP the largest payload is thus
    // 65507 over IPv4 and 65527 over IPv6, and one byte more is refused.
    EXPECT_FALSE(b.build(big_out, std::span(huge).first(65536 - b.headers + (b.v6 ? 40 : 0)))) << b.name;
    EXPECT_TRUE(b.build(big_out, std::span(huge).first(65535 - b.headers + (b.v6 ? 40 : 0)))) << b.name;
  }
}

TEST(Builders, TcpOptionsBeyondFortyBytesAreRefused) {
  TcpParams t = tcp();
  t.options.sack_count = 2;  // 36 + 8
  Bytes out(200);
  EXPECT_FALSE(build_tcp(out, ip4(), t, {}));
  t.options.mss.reset();
  t.options.window_scale.reset();  // 36 again
  EXPECT_TRUE(build_tcp(out, ip4(), t, {}));
  t.options.sack_count = 5;
  // Five blocks alone need 2 + 5 * 8 = 42 bytes, over the limit whatever else is set.
  EXPECT_FALSE(build_tcp(out, ip4(), t, {}));
  // No options is a success of length 0, distinct from the empty optional of a refusal.
  EXPECT_EQ(write_tcp_options(out, TcpOptions{}), 0u);
}

}  // namespace
}  // namespace vexo::engine::netstack
