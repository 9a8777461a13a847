/*
 * Feeds single hand-built packets to an interface through an in-memory device and checks what
 * comes out, what the sockets received and how the counters moved. The helpers build a packet,
 * copy it into a vector of its own and pass it to a rig, which injects it and polls once at a
 * fixed instant. The UDP, TCP reset and echo tests parse the answers again with the stack's own
 * parsers, and table-driven cases take a fresh rig each, so counters start at zero. The last tests
 * keep one rig across several polls, to show that sockets made by a hook, removed, replaced or
 * closed between them are found or missed correctly.
 */
#include "engine/netstack/interface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/checksum.hpp"
#include "engine/netstack/memory_device.hpp"
#include "engine/netstack/wire.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// kOwn4 and kOwn6 are the addresses the rigs configure, the peers send to them, and kElsewhere4
// belongs to no one here, so only any-IP mode accepts it.
const Ipv4Address kOwn4{10, 0, 0, 2};
const Ipv4Address kPeer4{10, 0, 0, 9};
const Ipv6Address kOwn6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Ipv6Address kPeer6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const Ipv4Address kElsewhere4{93, 184, 216, 34};
// Every poll uses this one instant, so no timer can come due between two of them.
const Instant kStart{};

// The builders return a view into the caller's buffer, so the bytes are copied out before that
// buffer goes away or is used again. A failed build is reported and gives an empty packet rather
// than a dereferenced null.
Bytes packet(std::optional<MutableBytes> built) {
  EXPECT_TRUE(built);
  return built ? Bytes(built->begin(), built->end()) : Bytes{};
}

// The source port is 4000 in every datagram, which is what the tests expect as the peer's port in
// sockets and hooks.
Bytes udp4(Ipv4Address src, Ipv4Address dst, std::uint16_t dport, const Bytes& payload = Bytes{'h', 'i'}) {
  Bytes out(2000);
  return packet(build_udp(out, Ipv4Params{src, dst}, UdpParams{4000, dport}, payload));
}
Bytes udp6(Ipv6Address src, Ipv6Address dst, std::uint16_t dport, const Bytes& payload = Bytes{'h', 'i'}) {
  Bytes out(2000);
  return packet(build_udp(out, Ipv6Params{src, dst}, UdpParams{4000, dport}, payload));
}
Bytes tcp4(Ipv4Address src, Ipv4Address dst, const TcpParams& params, const Bytes& payload = {}) {
  Bytes out(2000);
  return packet(build_tcp(out, Ipv4Params{src, dst}, params, payload));
}

// One packet through a fresh device, then whatever the interface sent.
struct Rig {
  // By default the rig has both families, with any-IP off.
  explicit Rig(InterfaceConfig config = {kOwn4, kOwn6}) : stack(config) {}
  // The returned queue belongs to the device and is not cleared here, so answers of several runs
  // on one rig add up. The reference is good only while the rig lives.
  std::deque<Bytes>& run(const Bytes& p) {
    device.inject(p);
    stack.poll(kStart, device, sockets);
    return device.transmitted();
  }
  Interface stack;
  MemoryDevice device;
  SocketSet sockets;
};

// The socket is bound by port alone and so takes datagrams for whatever address the interface lets
// through. That is why replies have to name their source address.
SocketHandle add_udp(SocketSet& sockets, std::uint16_t port) {
  UdpSocket s(UdpConfig{.slots = 8, .payload_bytes = 4096});
  EXPECT_TRUE(s.bind(port));
  return sockets.add(std::move(s));
}

TEST(Interface, UdpDatagramInAndReplyOut) {
  for (const bool v6 : {false, true}) {
    Rig rig;
    const SocketHandle h = add_udp(rig.sockets, 5353);
    const Bytes request{'p', 'i', 'n', 'g'};
    // Delivering a datagram causes no packet by itself, so nothing may have been transmitted yet.
    EXPECT_TRUE(rig.run(v6 ? udp6(kPeer6, kOwn6, 5353, request) : udp4(kPeer4, kOwn4, 5353, request)).empty());
    UdpSocket& s = rig.sockets.udp(h);
    const auto got = s.peek();
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), request);
    const IpAddress own = v6 ? IpAddress::from_v6(kOwn6) : IpAddress::from_v4(kOwn4);
    const IpAddress peer = v6 ? IpAddress::from_v6(kPeer6) : IpAddress::from_v4(kPeer4);
    EXPECT_EQ(got->source, (IpEndpoint{peer, 4000}));
    EXPECT_EQ(got->destination, own);
    // The endpoint is copied before consume() gives up the datagram that `got` describes.
    const IpEndpoint reply_to = got->source;
    s.consume();

    const Bytes reply{'p', 'o', 'n', 'g', '!'};
    // send() only queues the reply. Until the next poll nothing leaves, which is why poll_delay
    // answers zero here and none once the reply is out, as UDP has no timer to wait for.
    ASSERT_TRUE(s.send(reply, reply_to, own));
    EXPECT_EQ(rig.stack.poll_delay(kStart, rig.sockets), Duration::zero());
    EXPECT_TRUE(rig.stack.poll(kStart, rig.device, rig.sockets));
    EXPECT_EQ(rig.stack.poll_delay(kStart, rig.sockets), std::nullopt);
    ASSERT_EQ(rig.device.transmitted().size(), 1u);
    const Bytes& out = rig.device.transmitted().front();
    const auto ip = parse_ip(out);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->v6, v6);
    // IPv6 has no header checksum, so this is checked for IPv4 only.
    EXPECT_TRUE(v6 || ip->ipv4.checksum_valid());
    EXPECT_EQ(IpAddress::from_bytes(ip->source), own);
    EXPECT_EQ(IpAddress::from_bytes(ip->destination), peer);
    const auto udp = parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->source_port, 5353);
    EXPECT_EQ(udp->destination_port, 4000);
    EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), reply);
    EXPECT_EQ(transport_checksum(*ip, udp->datagram), 0);
    // The second poll only sent, so the request remains the one packet received.
    EXPECT_EQ(rig.stack.stats().received, 1u);
    EXPECT_EQ(rig.stack.stats().sent, 1u);
    EXPECT_EQ(rig.stack.stats().dropped, 0u);
  }
}

TEST(Interface, DropsWhatIsNotForIt) {
  // Takes the packet by value and flips a single bit, so the good packet stays intact for the
  // other cases.
  auto corrupt = [](Bytes p, std::size_t at) {
    p[at] ^= 0x01;
    return p;
  };
  auto fragment = [](Bytes p) {
    wire::store16(p, 6, 0x2000);  // more fragments
    // The field must be zero while the header is summed. With a fresh, correct checksum the
    // fragment bit is the only reason left to drop the packet.
    wire::store16(p, 10, 0);
    wire::store16(p, 10, internet_checksum(ConstBytes(p).first(20)));
    return p;
  };
  auto udp_checksum = [](Bytes p, std::size_t at, std::uint16_t sum) {
    wire::store16(p, at, sum);
    return p;
  };
  const Bytes good4 = udp4(kPeer4, kOwn4, 53);
  const Bytes good6 = udp6(kPeer6, kOwn6, 53);
  // The UDP checksum lies 6 bytes into its header, at 20 + 6 = 26 over IPv4 and 40 + 6 = 46 over
  // IPv6, and byte 28 is the first of the IPv4 payload. A checksum of 0 means "not computed" over
  // IPv4 and is accepted, but over IPv6 it is not allowed.
  const struct {
    std::string name;
    Bytes packet;
    bool v6_configured;
    bool delivered;
  } cases[] = {
      {"good IPv4", good4, true, true},
      {"IPv4 without a UDP checksum", udp_checksum(good4, 26, 0), true, true},
      {"bad IPv4 header checksum", corrupt(good4, 10), true, false},
      {"bad UDP checksum", corrupt(good4, 26), true, false},
      {"bad payload under the checksum", corrupt(good4, 28), true, false},
      {"another destination", udp4(kPeer4, kElsewhere4, 53), true, false},
      {"fragment", fragment(good4), true, false},
      {"no socket on the port", udp4(kPeer4, kOwn4, 54), true, false},
      {"from a broadcast address", udp4({255, 255, 255, 255}, kOwn4, 53), true, false},
      {"truncated", Bytes(good4.begin(), good4.begin() + 12), true, false},
      {"good IPv6", good6, true, true},
      {"IPv6 without IPv6 configured", good6, false, false},
      {"IPv6 UDP checksum 0", udp_checksum(good6, 46, 0), true, false},
      {"bad IPv6 UDP checksum", corrupt(good6, 46), true, false},
  };
  for (const auto& c : cases) {
    // The configuration is spelled out because the rig's default always includes an IPv6 address.
    InterfaceConfig config;
    config.ipv4 = kOwn4;
    if (c.v6_configured) config.ipv6 = kOwn6;
    Rig rig(config);
    // A socket on port 53 exists in every case, so a drop comes from the packet and not from a
    // lack of listeners, except in the case that aims at port 54.
    const SocketHandle h = add_udp(rig.sockets, 53);
    EXPECT_TRUE(rig.run(c.packet).empty()) << c.name;
    EXPECT_EQ(rig.sockets.udp(h).can_recv(), c.delivered) << c.name;
    // A packet counts as received even when it is dropped afterwards, so each case ends with one
    // received and either a delivery or one drop.
    EXPECT_EQ(rig.stack.stats().received, 1u) << c.name;
    EXPECT_EQ(rig.stack.stats().dropped, c.delivered ? 0u : 1u) << c.name;
  }
}

TEST(Interface, ResetsSegmentsNoSocketTakes) {
  TcpParams syn;
  syn.source_port = 4000;
  syn.destination_port = 80;
  syn.sequence = 1000;
  syn.flags = tcp_flag::syn;
  TcpParams syn_fin = syn;
  syn_fin.flags |= tcp_flag::fin;
  TcpParams ack = syn;
  ack.flags = tcp_flag::ack;
  // A value close to the top of the 32-bit range: the reset must copy it exactly as its own
  // sequence number.
  ack.acknowledgment = 0xFFFFFFF0;
  TcpParams rst = ack;
  // A reset must never be answered with a reset, or two stacks could go on answering each other.
  rst.flags = tcp_flag::rst | tcp_flag::ack;
  // A segment without ACK is answered with sequence 0 and an acknowledgment of all it occupied,
  // where SYN and FIN count as one each: 1000 + 1 = 1001, and 1000 + 1 + 3 + 1 = 1005 with three
  // bytes and FIN. A segment with ACK is answered from its acknowledgment number, and that reset
  // carries no ACK flag.
  const struct {
    std::string name;
    TcpParams segment;
    Bytes payload;
    bool reset;
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
  } cases[] = {
      {"SYN", syn, {}, true, 0, 1001, tcp_flag::rst | tcp_flag::ack},
      {"SYN with data and FIN", syn_fin, {1, 2, 3}, true, 0, 1005, tcp_flag::rst | tcp_flag::ack},
      {"ACK", ack, {9}, true, 0xFFFFFFF0, 0, tcp_flag::rst},
      {"RST", rst, {}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    const auto& out = rig.run(tcp4(kPeer4, kOwn4, c.segment, c.payload));
    // A segment no socket takes counts as dropped even when a reset answers it.
    EXPECT_EQ(rig.stack.stats().dropped, 1u) << c.name;
    ASSERT_EQ(out.size(), c.reset ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.stack.stats().resets_sent, c.reset ? 1u : 0u) << c.name;
    // The RST case has no answer to parse.
    if (!c.reset) continue;
    const auto ip = parse_ip(out.front());
    ASSERT_TRUE(ip) << c.name;
    EXPECT_TRUE(ip->ipv4.checksum_valid()) << c.name;
    EXPECT_EQ(ip->ipv4.source, kOwn4) << c.name;
    EXPECT_EQ(ip->ipv4.destination, kPeer4) << c.name;
    EXPECT_EQ(transport_checksum(*ip, ip->payload), 0) << c.name;
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp) << c.name;
    // Ports are swapped like the addresses, so the reset appears to come from the endpoint the
    // peer tried to reach.
    EXPECT_EQ(tcp->source_port, 80) << c.name;
    EXPECT_EQ(tcp->destination_port, 4000) << c.name;
    EXPECT_EQ(tcp->sequence, c.seq) << c.name;
    EXPECT_EQ(tcp->acknowledgment, c.ack) << c.name;
    EXPECT_EQ(tcp->flags, c.flags) << c.name;
    EXPECT_TRUE(tcp->payload.empty()) << c.name;
  }
}

TEST(Interface, AnswersEchoRequests) {
  // Seven bytes, an odd length, so the checksum has to deal with a last byte that has no partner.
  const Bytes data{1, 2, 3, 4, 5, 6, 7};
  const IcmpEchoParams request4{kIcmpEchoRequest, 0, 0x1234, 7};
  const IcmpEchoParams request6{kIcmpv6EchoRequest, 0, 0x1234, 7};
  // All rows build into this one buffer. That works because the initialisers run in order and
  // packet() copies each result before the next row overwrites it.
  Bytes buf(200);
  const struct {
    std::string name;
    Bytes packet;
    bool any_ip;
    bool answered;
  } cases[] = {
      {"IPv4", packet(build_icmp_echo(buf, Ipv4Params{kPeer4, kOwn4}, request4, data)), false, true},
      {"IPv6", packet(build_icmp_echo(buf, Ipv6Params{kPeer6, kOwn6}, request6, data)), false, true},
      {"to another address", packet(build_icmp_echo(buf, Ipv4Params{kPeer4, kElsewhere4}, request4, data)), false,
       false},
      {"to another address, any-IP", packet(build_icmp_echo(buf, Ipv4Params{kPeer4, kElsewhere4}, request4, data)),
       true, true},
      {"to another IPv6 address, any-IP",
       packet(build_icmp_echo(buf, Ipv6Params{kPeer6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
                              request6, data)),
       true, true},
      {"to a multicast address, any-IP",
       packet(build_icmp_echo(buf, Ipv4Params{kPeer4, {224, 0, 0, 1}}, request4, data)), true, false},
      {"a reply", packet(build_icmp_echo(buf, Ipv4Params{kPeer4, kOwn4}, IcmpEchoParams{kIcmpEchoReply}, data)), true,
       false},
  };
  for (const auto& c : cases) {
    Rig rig(InterfaceConfig{kOwn4, kOwn6, 0, c.any_ip});
    const auto& out = rig.run(c.packet);
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.name;
    // What is not answered counts as dropped. This includes the multicast request, which any-IP
    // mode does not answer either, and the echo reply, which nobody here waits for.
    EXPECT_EQ(rig.stack.stats().dropped, c.answered ? 0u : 1u) << c.name;
    if (!c.answered) continue;
    const auto ip = parse_ip(out.front());
    ASSERT_TRUE(ip) << c.name;
    const auto request = parse_ip(c.packet);
    // Comparing the raw address bytes covers both families. In any-IP mode the reply's source is
    // the foreign address that was asked, not the stack's own.
    EXPECT_TRUE(std::ranges::equal(ip->source, request->destination)) << c.name;
    EXPECT_TRUE(std::ranges::equal(ip->destination, request->source)) << c.name;
    EXPECT_EQ(transport_checksum(*ip, ip->payload), 0) << c.name;
    // The parser is told the family because ICMP and ICMPv6 use different type numbers for echo.
    const auto echo = parse_icmp_echo(ip->payload, ip->v6);
    ASSERT_TRUE(echo) << c.name;
    EXPECT_EQ(echo->type, ip->v6 ? kIcmpv6EchoReply : kIcmpEchoReply) << c.name;
    EXPECT_EQ(echo->identifier, 0x1234) << c.name;
    EXPECT_EQ(echo->sequence, 7) << c.name;
    EXPECT_EQ(Bytes(echo->payload.begin(), echo->payload.end()), data) << c.name;
  }
}

TEST(Interface, DatagramHookMakesSocketsForAnyAddress) {
  for (const bool any_ip : {true, false}) {
    Rig rig(InterfaceConfig{kOwn4, std::nullopt, 0, any_ip});
    // Counts hook calls: the second datagram must find the socket the first one created, so the
    // hook is asked once and not per datagram.
    int calls = 0;
    rig.stack.set_datagram_hook([&](SocketSet& set, const IpEndpoint& local, const IpEndpoint& remote) {
      ++calls;
      EXPECT_EQ(local, (IpEndpoint{IpAddress::from_v4(kElsewhere4), 53}));
      EXPECT_EQ(remote, (IpEndpoint{IpAddress::from_v4(kPeer4), 4000}));
      // The new socket is bound to the port only, and its handle lets the interface deliver the
      // datagram that caused the call.
      return std::optional(add_udp(set, local.port));
    });
    rig.run(udp4(kPeer4, kElsewhere4, 53));
    rig.run(udp4(kPeer4, kElsewhere4, 53));  // the socket is there now
    EXPECT_EQ(calls, any_ip ? 1 : 0);
    ASSERT_EQ(rig.sockets.size(), any_ip ? 1u : 0u);
    if (!any_ip) continue;
    // The set was empty before the hook ran, so its socket has handle 0.
    UdpSocket& s = rig.sockets.udp(0);
    const auto got = s.peek();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->destination, IpAddress::from_v4(kElsewhere4));
    // The source address passed is the destination of the request. The socket has no address of
    // its own to fall back on that would match what the peer asked.
    ASSERT_TRUE(s.send(Bytes{'a'}, got->source, got->destination));
    const auto& out = rig.run({});
    // the empty packet is dropped; the answer leaves from the address asked
    ASSERT_EQ(out.size(), 1u);
    const auto ip = parse_ip(out.front());
    EXPECT_EQ(ip->ipv4.source, kElsewhere4);
  }
  // a hook that makes nothing drops the datagram
  Rig rig(InterfaceConfig{kOwn4, std::nullopt, 0, true});
  rig.stack.set_datagram_hook([](SocketSet&, const IpEndpoint&, const IpEndpoint&) { return std::nullopt; });
  rig.run(udp4(kPeer4, kElsewhere4, 53));
  EXPECT_EQ(rig.stack.stats().dropped, 1u);
}

// Many sockets, some replaced between polls: each datagram reaches the
// socket on its port now, never one that held the slot before.
TEST(Interface, IndexFollowsTheSet) {
  Rig rig;
  std::vector<SocketHandle> handles;
  // 2000 sockets on ports 1000 to 2999, so the handle for a port is handles[port - 1000].
  for (std::uint16_t port = 1000; port < 3000; ++port) handles.push_back(add_udp(rig.sockets, port));
  // Sends one datagram and looks through all slots for the socket that got it, rather than asking
  // the index under test. No match gives none.
  auto datagram_reaches = [&](std::uint16_t port) -> std::optional<SocketHandle> {
    rig.run(udp4(kPeer4, kOwn4, port, Bytes{static_cast<std::uint8_t>(port)}));
    for (SocketHandle h = 0; h < rig.sockets.slot_count(); ++h) {
      // The kind is checked first because a slot need not hold a UDP socket.
      if (rig.sockets.kind(h) != SocketKind::udp || !rig.sockets.udp(h).can_recv()) continue;
      // The datagram is taken out so that the next call does not find this socket again.
      rig.sockets.udp(h).consume();
      return h;
    }
    return std::nullopt;
  };
  // First, middle and last port, while the set is still as it was built.
  for (std::uint16_t port : {1000, 1999, 2999}) EXPECT_EQ(datagram_reaches(port), handles[port - 1000]);
  rig.sockets.remove(handles[500]);  // port 1500
  // The set hands the freed slot to the next socket, so this handle now means port 4000. An index
  // entry left over for port 1500 would lead to the wrong socket.
  EXPECT_EQ(add_udp(rig.sockets, 4000), handles[500]);
  // Unlike the removed one, this socket stays in its slot and only stops being bound.
  rig.sockets.udp(handles[7]).close();  // port 1007
  EXPECT_EQ(datagram_reaches(1500), std::nullopt);
  EXPECT_EQ(datagram_reaches(1007), std::nullopt);
  EXPECT_EQ(datagram_reaches(4000), handles[500]);
  // The neighbour of the replaced slot must be untouched by the update.
  EXPECT_EQ(datagram_reaches(1501), handles[501]);
}

}  // namespace
}  // namespace vexo::engine::netstack
