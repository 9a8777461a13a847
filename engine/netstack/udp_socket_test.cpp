/*
 * Drives UdpSocket from both sides: send, peek and consume as an application would, dispatch and
 * process as the interface would. Outgoing packets are parsed back with the netstack parsers, and
 * incoming ones are made with the builders, so no header is written by hand. Together the tests
 * cover refusals, the limits of slots and payload bytes, order across ring wraps, MTU drops and
 * the reset on close.
 */
#include "engine/netstack/udp_socket.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

const IpAddress kLocal4 = IpAddress::from_v4({10, 0, 0, 2});
const IpEndpoint kPeer4{IpAddress::from_v4({10, 0, 0, 9}), 4000};
const IpAddress kLocal6 = IpAddress::from_v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
const IpEndpoint kPeer6{IpAddress::from_v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 4000};

// Port 53 is the default because deliver addresses its datagrams there; a socket bound elsewhere
// would fail the accepts check.
UdpSocket bound(UdpConfig config = {}, std::uint16_t port = 53) {
  UdpSocket s(config);
  EXPECT_TRUE(s.bind(port));
  return s;
}

// The bytes count up from seed and wrap past 255, so payloads with different seeds differ from
// their first byte on, and shifted or mixed-up data is noticed.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// The payload of the next datagram dispatch gives, parsed back.
std::optional<Bytes> next_sent(UdpSocket& s, std::size_t mtu = 1500) {
  // The buffer is exactly mtu bytes long, so both limits that dispatch takes the smaller of are
  // equal.
  Bytes out(mtu);
  const auto n = s.dispatch(out, mtu);
  if (!n) return std::nullopt;
  const auto ip = parse_ip(ConstBytes(out).first(*n));
  EXPECT_TRUE(ip);
  const auto udp = parse_udp(ip->payload);
  EXPECT_TRUE(udp);
  EXPECT_EQ(transport_checksum(*ip, udp->datagram), 0);
  return Bytes(udp->payload.begin(), udp->payload.end());
}

// A datagram from kPeer4 to kLocal4:53 as the interface hands it over.
void deliver(UdpSocket& s, const Bytes& payload, Bytes& storage) {
  // The 64 spare bytes cover the 28 bytes of headers. The parsed views point into storage, but
  // process copies the payload into the ring, so the next delivery may reuse it.
  storage.assign(payload.size() + 64, 0);
  const auto built = build_udp(storage, Ipv4Params{kPeer4.address.v4_bytes(), kLocal4.v4_bytes()}, UdpParams{4000, 53},
                               payload);
  const auto ip = parse_ip(*built);
  const auto udp = parse_udp(ip->payload);
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(s.accepts(*ip, *udp));
  s.process(*ip, *udp);
}

TEST(UdpSocket, Bind) {
  UdpSocket s;
  EXPECT_FALSE(s.is_bound());
  EXPECT_EQ(s.bind(0).error(), SocketError::unaddressable);
  EXPECT_TRUE(s.bind(53));
  EXPECT_EQ(s.bind(54).error(), SocketError::already_bound);
  EXPECT_EQ(s.port(), 53);
}

TEST(UdpSocket, SendRefusals) {
  const Bytes small(10, 1);
  // One byte more than the payload space of 1000 set below.
  const Bytes big(1001, 1);
  IpEndpoint port0 = kPeer4;
  port0.port = 0;
  const struct {
    std::string name;
    bool bind;
    // A reference, so small and big must outlive the table.
    const Bytes& payload;
    IpEndpoint remote;
    IpAddress local;
    SocketError error;
  } cases[] = {
      {"not bound", false, small, kPeer4, kLocal4, SocketError::not_bound},
      {"remote port 0", true, small, port0, kLocal4, SocketError::unaddressable},
      {"unspecified remote", true, small, {IpAddress{}, 9}, kLocal4, SocketError::unaddressable},
      {"unspecified local", true, small, kPeer4, IpAddress{}, SocketError::unaddressable},
      {"mixed families", true, small, kPeer6, kLocal4, SocketError::unaddressable},
      {"past the payload space", true, big, kPeer4, kLocal4, SocketError::too_large},
  };
  for (const auto& c : cases) {
    // A new socket for each case, so its rings are empty and buffer_full cannot hide the expected
    // error.
    UdpSocket s(UdpConfig{.slots = 4, .payload_bytes = 1000});
    if (c.bind) {
      ASSERT_TRUE(s.bind(53));
    }
    const auto r = s.send(c.payload, c.remote, c.local);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused send must not leave a datagram queued.
    EXPECT_FALSE(s.has_outgoing()) << c.name;
  }
}

TEST(UdpSocket, SlotsAndBytesRunOut) {
  const struct {
    std::string name;
    UdpConfig config;
    // In the third case, 30 and 50 bytes fill offsets 0 to 79. That leaves 20 at the end and none
    // at the front, so 21 is refused although nothing has wrapped. Once the 30 are sent, the front
    // has room and the 21 go to offset 0.
    std::vector<std::size_t> fitting;  // sizes that go in, in order
    std::size_t refused;
  } cases[] = {
      {"slots", {.slots = 3, .payload_bytes = 1000}, {1, 1, 1}, 1},
      {"bytes", {.slots = 8, .payload_bytes = 100}, {60, 40}, 1},
      {"bytes, no room at either end", {.slots = 8, .payload_bytes = 100}, {30, 50}, 21},
      {"empty datagrams take a slot alone", {.slots = 2, .payload_bytes = 0}, {0, 0}, 0},
  };
  for (const auto& c : cases) {
    UdpSocket s = bound(c.config);
    for (std::size_t n : c.fitting) EXPECT_TRUE(s.send(Bytes(n), kPeer4, kLocal4)) << c.name;
    EXPECT_EQ(s.send(Bytes(c.refused), kPeer4, kLocal4).error(), SocketError::buffer_full) << c.name;
    // one out makes room again
    ASSERT_TRUE(next_sent(s)) << c.name;
    // No larger than the datagram just taken out, so the space it freed is enough.
    EXPECT_TRUE(s.send(Bytes(std::min(c.refused, c.fitting.front())), kPeer4, kLocal4)) << c.name;
  }
  // After one byte, 9 are still free, so it is the single slot that stops can_send.
  UdpSocket s = bound({.slots = 1, .payload_bytes = 10});
  EXPECT_TRUE(s.can_send());
  ASSERT_TRUE(s.send(Bytes(1), kPeer4, kLocal4));
  EXPECT_FALSE(s.can_send());
}

// Variable sizes through both rings many times around, against a model.
TEST(UdpSocket, RingsWrapAround) {
  // The fixed seed makes each run take the same path, so a failing round can be repeated.
  std::mt19937 random(7);
  // Sizes reach 299 bytes, so three large datagrams can exhaust the 700 bytes while small ones
  // exhaust the five slots first. Both kinds of refusal can occur.
  UdpSocket s = bound({.slots = 5, .payload_bytes = 700});
  std::deque<Bytes> sent_model;
  std::deque<Bytes> received_model;
  Bytes storage;
  std::size_t refusals = 0;
  for (int round = 0; round < 2000; ++round) {
    const Bytes payload = filled(random() % 300, static_cast<std::uint8_t>(round));
    if (s.send(payload, kPeer4, kLocal4)) {
      sent_model.push_back(payload);
    } else {
      ++refusals;
    }
    // process returns nothing, so whether the datagram was stored is read from the counter.
    const std::size_t before = s.stats().received;
    deliver(s, payload, storage);
    if (s.stats().received > before) received_model.push_back(payload);
    // Each round offers one datagram per direction but only about half of them take one out, so
    // the rings stay near full and keep wrapping.
    if (random() % 2 != 0) {
      const auto out = next_sent(s);
      // The largest packet is 299 + 28 bytes, far below the MTU of 1500. None is dropped as
      // oversize, so dispatch comes back empty only when the model is empty too.
      ASSERT_EQ(out.has_value(), !sent_model.empty());
      if (out) {
        EXPECT_EQ(*out, sent_model.front()) << round;
        sent_model.pop_front();
      }
      const auto in = s.peek();
      ASSERT_EQ(in.has_value(), !received_model.empty());
      if (in) {
        EXPECT_EQ(Bytes(in->payload.begin(), in->payload.end()), received_model.front()) << round;
        s.consume();
        received_model.pop_front();
      }
    }
  }
  // both ends of the ring were hit: refusals happened, and so did sends
  EXPECT_GT(refusals, 100u);
  EXPECT_GT(s.stats().sent, 500u);
  // Each of the 2000 rounds delivers one datagram, which is counted either as received or as
  // dropped.
  EXPECT_EQ(s.stats().dropped_full, 2000 - s.stats().received);
}

TEST(UdpSocket, DispatchBuildsThePacket) {
  // IPv4 and IPv6 take separate branches in dispatch, so both are run.
  for (const auto& [local, peer] : {std::pair{kLocal4, kPeer4}, std::pair{kLocal6, kPeer6}}) {
    UdpSocket s = bound({.ttl = 9}, 5353);
    const Bytes payload = filled(100, 3);
    ASSERT_TRUE(s.send(payload, peer, local));
    EXPECT_TRUE(s.has_outgoing());
    Bytes out(1500);
    const auto n = s.dispatch(out, 1500);
    ASSERT_TRUE(n);
    const auto ip = parse_ip(ConstBytes(out).first(*n));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->v6, local.v6);
    EXPECT_EQ(IpAddress::from_bytes(ip->source), local);
    EXPECT_EQ(IpAddress::from_bytes(ip->destination), peer.address);
    // 9 differs from the default of 64, which shows that the configured value reaches the header.
    EXPECT_EQ(local.v6 ? ip->ipv6.hop_limit : ip->ipv4.ttl, 9);
    const auto udp = parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->source_port, 5353);
    EXPECT_EQ(udp->destination_port, peer.port);
    EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), payload);
    EXPECT_EQ(transport_checksum(*ip, udp->datagram), 0);
    EXPECT_FALSE(s.dispatch(out, 1500));
    EXPECT_FALSE(s.has_outgoing());
  }
}

TEST(UdpSocket, DatagramPastTheMtuIsDropped) {
  UdpSocket s = bound();
  ASSERT_TRUE(s.send(Bytes(1473), kPeer4, kLocal4));  // 1501 bytes as a packet
  ASSERT_TRUE(s.send(filled(1472, 1), kPeer4, kLocal4));
  // A single dispatch call drops the 1473-byte datagram and goes on to the next, which makes 1472
  // + 28 = 1500 bytes and just fits.
  EXPECT_EQ(next_sent(s), filled(1472, 1));
  EXPECT_EQ(s.stats().dropped_oversize, 1u);
  EXPECT_EQ(s.stats().sent, 1u);
}

TEST(UdpSocket, ReceiveAndPeek) {
  // The payload space keeps its large default, so the third datagram is lost for want of a slot.
  UdpSocket s = bound({.slots = 2});
  EXPECT_EQ(s.peek().error(), SocketError::exhausted);
  Bytes storage;
  for (std::uint8_t i = 0; i < 3; ++i) deliver(s, filled(5, i), storage);
  EXPECT_EQ(s.stats().received, 2u);
  EXPECT_EQ(s.stats().dropped_full, 1u);
  ASSERT_TRUE(s.can_recv());
  const auto first = s.peek();
  ASSERT_TRUE(first);
  // The newest datagram is the one dropped; those already waiting keep their order.
  EXPECT_EQ(Bytes(first->payload.begin(), first->payload.end()), filled(5, 0));
  EXPECT_EQ(first->source, kPeer4);
  EXPECT_EQ(first->destination, kLocal4);
  // The same address both times: peek hands out a view into the ring, not a copy.
  EXPECT_EQ(s.peek()->payload.data(), first->payload.data());  // peek leaves it
  s.consume();
  EXPECT_EQ(Bytes(s.peek()->payload.begin(), s.peek()->payload.end()), filled(5, 1));
  s.consume();
  EXPECT_FALSE(s.can_recv());
}

TEST(UdpSocket, CloseDropsEverything) {
  UdpSocket s = bound();
  Bytes storage;
  // One datagram waits in each direction, so close has both rings to empty.
  deliver(s, filled(5, 0), storage);
  ASSERT_TRUE(s.send(Bytes(5), kPeer4, kLocal4));
  s.close();
  EXPECT_FALSE(s.is_bound());
  EXPECT_FALSE(s.can_recv());
  EXPECT_FALSE(s.has_outgoing());
  EXPECT_EQ(s.peek().error(), SocketError::exhausted);
  Bytes out(1500);
  EXPECT_FALSE(s.dispatch(out, 1500));
  EXPECT_EQ(s.send(Bytes(5), kPeer4, kLocal4).error(), SocketError::not_bound);
  // close sets the port back to 0, so a different port can be bound without already_bound.
  EXPECT_TRUE(s.bind(54));
}

}  // namespace
}  // namespace vexo::engine::netstack
