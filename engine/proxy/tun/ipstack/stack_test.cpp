/*
 * Drives the packet stack's two directions without a TUN device: packets built in memory go
 * through submit and flush into the TCP or UDP intake, and packets pushed or sent to the two
 * outputs come back out of next(). Most tests work on a Fixture, whose stack and UDP socket share
 * one set of queues and which has no listener, so a TCP packet stays in its intake where it can be
 * counted. Closing a queue, directly or by destroying its owner, is how the tests signal an end,
 * and what was queued before is still read. Log text is part of what is checked, so tests that
 * expect debug or trace lines must hold a LogLevel while they run.
 */
#include "engine/proxy/tun/ipstack/stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "base/log/log.hpp"
#include "engine/netstack/builders.hpp"
#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/tun/ipstack/tcp_listener.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::tun::ipstack {
namespace {

namespace asio = boost::asio;
namespace ns = netstack;
using test_support::run;

const ns::Ipv4Address kApp4{10, 0, 0, 1};
const ns::Ipv4Address kRemote4{10, 0, 0, 2};
const ns::Ipv6Address kApp6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const ns::Ipv6Address kRemote6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

Packet bytes(std::string_view text) { return Packet(text.begin(), text.end()); }

// Builds into an oversized buffer and then cuts it to the length the builder reports, so the
// packet's size matches its headers. Payload plus 28 bytes of IPv4 and UDP headers must fit in
// 2048.
Packet udp4(std::string_view payload, std::uint16_t sport = 5000, std::uint16_t dport = 53) {
  Packet out(2048);
  const auto p = bytes(payload);
  const auto built = ns::build_udp(out, ns::Ipv4Params{kApp4, kRemote4}, ns::UdpParams{sport, dport}, p);
  out.resize(built->size());
  return out;
}

Packet udp6(std::string_view payload) {
  Packet out(2048);
  const auto p = bytes(payload);
  const auto built = ns::build_udp(out, ns::Ipv6Params{kApp6, kRemote6}, ns::UdpParams{5000, 53}, p);
  out.resize(built->size());
  return out;
}

// A SYN without payload. Other helpers overwrite single bytes of it to get malformed packets or
// other protocols.
Packet tcp4() {
  Packet out(128);
  ns::TcpParams tcp;
  tcp.source_port = 40000;
  tcp.destination_port = 443;
  tcp.flags = ns::tcp_flag::syn;
  const auto built = ns::build_tcp(out, ns::Ipv4Params{kApp4, kRemote4}, tcp, {});
  out.resize(built->size());
  return out;
}

Packet icmp6() {
  Packet out(128);
  const auto built = ns::build_icmp_echo(out, ns::Ipv6Params{kApp6, kRemote6},
                                         ns::IcmpEchoParams{ns::kIcmpv6EchoRequest}, {});
  out.resize(built->size());
  return out;
}

// An IPv4 packet of another protocol, or an IPv6 one whose fixed header
// names `next_header` (an extension header in front of TCP).
Packet ipv4_with_protocol(std::uint8_t protocol) {
  Packet p = tcp4();
  // Byte 9 of an IPv4 header is the protocol. The header checksum is left as it was, so the cases
  // built on this also require that submit classifies a packet whose header checksum no longer
  // matches.
  p[9] = protocol;
  return p;
}

Packet ipv6_with_next_header(std::uint8_t next_header) {
  Packet p = icmp6();
  // Byte 6 of the fixed IPv6 header is Next Header, and that header has no checksum to keep in
  // step. What follows is still the ICMPv6 echo, which matters little here because the expected
  // log names the fixed header's value.
  p[6] = next_header;
  return p;
}

// The IP length field still counts the removed byte, so the header promises one byte more than the
// buffer holds.
Packet without_last_byte(Packet p) {
  p.pop_back();
  return p;
}

// The UDP length field of an IPv4 UDP packet.
Packet with_udp_length(Packet p, std::uint16_t length) {
  // The length sits 4 bytes into the UDP header, behind a 20-byte IPv4 header, high byte first: 13
  // is stored as 0x00 0x0D. The UDP checksum is not recomputed, and the shortened datagram below
  // is still expected to be delivered.
  p[24] = static_cast<std::uint8_t>(length >> 8);
  p[25] = static_cast<std::uint8_t>(length);
  return p;
}

// Raises the log filter for one scope and puts it back to "info" at the end. The filter outlives a
// test, and PacketDump relies on trace being off when it starts.
class LogLevel {
 public:
  LogLevel() { log::set_filter("info,qelmor_netstack=trace"); }
  ~LogLevel() { log::set_filter("info"); }
};

// The io_context comes first so that it is destroyed last, after the queues made on its executor
// and the stack and socket that use them.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<NetStack::Queues> queues = NetStack::make_queues(io.get_executor());
  std::unique_ptr<NetStack> stack = std::make_unique<NetStack>(queues);
  std::unique_ptr<UdpSocket> udp = std::make_unique<UdpSocket>(queues->udp_intake, PacketOutbound(queues->udp_output));

  // What recv() yields for the packets queued so far once the stack is gone.
  std::vector<UdpPacket> received() {
    // Destroying the stack closes the UDP intake. Without that, recv() would wait for more packets
    // after the queued ones and the loop below would not end. A Fixture can therefore submit
    // nothing after this call.
    stack.reset();
    return run(io, [](UdpSocket& socket) -> asio::awaitable<std::vector<UdpPacket>> {
      std::vector<UdpPacket> out;
      while (auto d = co_await socket.recv()) out.push_back(std::move(*d));
      co_return out;
    }(*udp));
  }
};

TEST(NetStackIntake, ClassifiesEachPacketIntoItsIntake) {
  enum class To { none, tcp, udp, invalid };
  struct Case {
    const char* name;
    Packet packet;
    To to;
    const char* log;  // a debug line that must be written, or empty
  };
  // The packets made of one repeated byte rely on its high four bits being the IP version: 0x50
  // gives version 5, and 39 bytes of 0x60 give version 6 but fall one short of the 40-byte fixed
  // header.
  const Case cases[] = {
      {"empty", {}, To::none, ""},
      {"version 5", Packet(40, 0x50), To::invalid, ""},
      {"IPv4 total length past the end", without_last_byte(tcp4()), To::invalid, ""},
      {"IPv6 shorter than its header", Packet(39, 0x60), To::invalid, ""},
      {"Hop-by-Hop in front of TCP", ipv6_with_next_header(0), To::none, "tun IP packet ignored (protocol: HopByHop)"},
      {"Routing header in front of TCP", ipv6_with_next_header(43), To::none,
       "tun IP packet ignored (protocol: Ipv6Route)"},
      {"IGMP", ipv4_with_protocol(2), To::none, "tun IP packet ignored (protocol: Igmp)"},
      {"unnamed protocol", ipv4_with_protocol(99), To::none, "tun IP packet ignored (protocol: Unknown(99))"},
      {"TCP", tcp4(), To::tcp, ""},
      {"ICMP over IPv4", ipv4_with_protocol(1), To::tcp, ""},
      {"ICMPv6", icmp6(), To::tcp, ""},
      {"UDP over IPv4", udp4("q"), To::udp, ""},
      {"UDP over IPv6", udp6("q"), To::udp, ""},
  };
  LogLevel level;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, so the queue sizes below count this packet alone.
    Fixture f;
    log::CaptureSink logs;
    const auto submitted = f.stack->submit(c.packet);
    if (c.to == To::invalid) {
      ASSERT_FALSE(submitted.has_value());
      EXPECT_EQ(submitted.error().kind(), session::IoErrorKind::InvalidData);
    } else {
      EXPECT_TRUE(submitted.has_value());
    }
    // Only a packet bound for an intake is held until flush. Ignored, empty and invalid ones leave
    // the stack ready, and the flush after them succeeds with nothing to do.
    const bool held = c.to == To::tcp || c.to == To::udp;
    EXPECT_EQ(f.stack->ready(), !held);
    EXPECT_TRUE(f.stack->flush().has_value());
    EXPECT_TRUE(f.stack->ready());
    EXPECT_EQ(f.queues->tcp_intake->size(), c.to == To::tcp ? 1u : 0u);
    EXPECT_EQ(f.queues->udp_intake->size(), c.to == To::udp ? 1u : 0u);
    if (*c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

// There is a single pending slot, and submit does not refuse while it is taken: without a flush in
// between, the TCP packet is lost and only the UDP one arrives.
TEST(NetStackIntake, ASecondSubmitReplacesThePendingPacket) {
  Fixture f;
  ASSERT_TRUE(f.stack->submit(tcp4()).has_value());
  ASSERT_TRUE(f.stack->submit(udp4("x")).has_value());
  ASSERT_TRUE(f.stack->flush().has_value());
  EXPECT_EQ(f.queues->tcp_intake->size(), 0u);
  EXPECT_EQ(f.queues->udp_intake->size(), 1u);
}

// A closed TCP intake is an error for the caller, unlike a closed UDP intake, which the next test
// expects to be tolerated. The packet that failed is not kept for a retry, so the stack is ready
// again.
TEST(NetStackIntake, AGoneListenerFailsTheFlushWithBrokenPipe) {
  LogLevel level;
  log::CaptureSink logs;
  Fixture f;
  f.queues->tcp_intake->close();
  ASSERT_TRUE(f.stack->submit(tcp4()).has_value());
  const auto flushed = f.stack->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), session::IoErrorKind::BrokenPipe);
  EXPECT_TRUE(logs.contains("Failed to send TCP packet: channel closed"));
  EXPECT_TRUE(f.stack->ready());
}

TEST(NetStackIntake, AGoneUdpSocketDropsUdpAndKeepsTcpFlowing) {
  LogLevel level;
  log::CaptureSink logs;
  Fixture f;
  f.queues->udp_intake->close();
  ASSERT_TRUE(f.stack->submit(udp4("x")).has_value());
  EXPECT_TRUE(f.stack->flush().has_value());
  EXPECT_TRUE(logs.contains("Failed to send UDP packet: channel closed"));
  EXPECT_TRUE(f.stack->ready());
  ASSERT_TRUE(f.stack->submit(tcp4()).has_value());
  EXPECT_TRUE(f.stack->flush().has_value());
  EXPECT_EQ(f.queues->tcp_intake->size(), 1u);
}

TEST(NetStackIntake, AFullIntakeDropsThePacketWithoutWaiting) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    Fixture f;
    const Packet packet = udp ? udp4("x") : tcp4();
    // Runs capacity + 1 times: the last packet finds the intake full, and its submit and flush
    // must still succeed while the size stays at the capacity.
    for (std::size_t i = 0; i <= kIntakeQueueCapacity; ++i) {
      ASSERT_TRUE(f.stack->submit(packet).has_value());
      ASSERT_TRUE(f.stack->flush().has_value());
    }
    const auto& intake = udp ? f.queues->udp_intake : f.queues->tcp_intake;
    EXPECT_EQ(intake->size(), kIntakeQueueCapacity);
    EXPECT_TRUE(f.stack->ready());
  }
}

TEST(NetStackIntake, DroppingTheStackEndsBothIntakes) {
  Fixture f;
  f.stack.reset();
  EXPECT_FALSE(f.queues->tcp_intake->is_open());
  EXPECT_FALSE(f.queues->udp_intake->is_open());
}

// Both outputs are filled before next() is first called, so the order comes from the alternation
// alone and not from arrival times. The second byte numbers the packets within their queue, which
// also shows that each queue keeps its order.
TEST(NetStackOutput, AlternatesBetweenTcpAndUdpStartingWithTcp) {
  Fixture f;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Packet t{static_cast<std::uint8_t>('T'), i};
    Packet u{static_cast<std::uint8_t>('U'), i};
    ASSERT_TRUE(f.queues->tcp_output->try_push(t));
    ASSERT_TRUE(f.queues->udp_output->try_push(u));
  }
  Packet extra{'U', 3};
  ASSERT_TRUE(f.queues->udp_output->try_push(extra));
  // Both ended: what they hold still comes out, the UDP rest on its own.
  f.queues->tcp_output->close();
  // Destroying the socket closes the UDP output. Both outputs have to be closed for next() to end
  // the loop below.
  f.udp.reset();
  const std::string order = run(
      f.io,
      [](NetStack& stack) -> asio::awaitable<std::string> {
        std::string out;
        while (auto p = co_await stack.next()) {
          out.push_back(static_cast<char>((*p)[0]));
          out.push_back(static_cast<char>('0' + (*p)[1]));
        }
        co_return out;
      }(*f.stack),
      std::chrono::seconds(5));
  EXPECT_EQ(order, "T0U0T1U1T2U2U3");
}

TEST(NetStackOutput, WaitsForEitherOutputAndEndsWhenBothEnded) {
  Fixture f;
  std::vector<Packet> got;
  // Each step waits until next() has yielded what the step before gave, so
  // every packet arrives while next() waits on both outputs.
  auto after = [&got](std::size_t n) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each post goes to the back of the executor's queue and lets the reading coroutine run in
    // between. The limit of 1000 turns makes a packet that never arrives show up as a failed
    // assertion instead of an endless loop.
    for (int turn = 0; got.size() < n && turn < 1000; ++turn) co_await asio::post(ex, asio::use_awaitable);
  };
  // Only queued here: the feeding coroutine makes progress while the run() below drives the same
  // io_context.
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto first = after(0);
        co_await std::move(first);
        EXPECT_TRUE(f.udp
                        ->send(UdpPacket{{asio::ip::make_address("10.0.0.2"), 53},
                                         {asio::ip::make_address("10.0.0.1"), 5000},
                                         bytes("answer")})
                        .has_value());
        auto second = after(1);
        co_await std::move(second);
        Packet t{'T'};
        f.queues->tcp_output->try_push(t);
        auto third = after(2);
        co_await std::move(third);
        f.udp.reset();
        f.queues->tcp_output->close();
      },
      asio::detached);
  run(
      f.io,
      [&]() -> asio::awaitable<bool> {
        while (auto p = co_await f.stack->next()) got.push_back(std::move(*p));
        co_return true;
      }(),
      std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 2u);
  const auto reply = ns::parse_ip(got[0]);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->protocol, ns::kProtocolUdp);
  // The one-byte packet is not valid IP, yet it must come out unchanged: next() passes on what the
  // outputs hold without requiring it to parse.
  EXPECT_EQ(got[1], Packet{'T'});
}

TEST(UdpSocketRecv, YieldsTheDatagramsThatParse) {
  struct Case {
    const char* name;
    Packet packet;
    // An empty string differs from none: a datagram without payload is still delivered, as one
    // UdpPacket with empty data.
    std::optional<std::string> data;  // none: dropped
    const char* log;
  };
  // 8 bytes of UDP header and 5 of payload, so "hello world" must be read as "hello" although the
  // IP payload is longer.
  Packet trailing = with_udp_length(udp4("hello world"), 8 + 5);
  Packet padded = udp4("hi");
  padded.insert(padded.end(), {0xEE, 0xEE});  // past the IPv4 total length
  Packet fragment = udp4("late fragment");
  // The low byte of the fragment offset, which IPv4 counts in units of 8 bytes. Any value but zero
  // marks a later fragment, whose first bytes are not a UDP header.
  fragment[7] = 0x10;  // offset 16 bytes: no UDP header in here
  Packet short_udp = udp4("");
  // Cuts the 28-byte packet to the 20-byte IPv4 header and 4 bytes of UDP, half a header. The
  // total length has to follow, or the packet would fail as bad IP before UDP is looked at.
  short_udp.resize(24);
  short_udp[3] = 24;  // the IPv4 total length
  const Case cases[] = {
      {"IPv4", udp4("hello"), "hello", "created UDP socket for 10.0.0.1:5000 <-> 10.0.0.2:53"},
      {"IPv6", udp6("hello"), "hello", "created UDP socket for [fd00::1]:5000 <-> [fd00::2]:53"},
      {"bytes after the UDP length", trailing, "hello", ""},
      {"bytes after the IP total length", padded, "hi", ""},
      {"UDP length 7", with_udp_length(udp4("hello"), 7), std::nullopt,
       "dropping a UDP packet 10.0.0.1 -> 10.0.0.2 that does not parse (bad length, 13 bytes; an IP fragment?)"},
      {"UDP length past the payload", with_udp_length(udp4("hello"), 14), std::nullopt,
       "dropping a UDP packet 10.0.0.1 -> 10.0.0.2 that does not parse (bad length, 13 bytes; an IP fragment?)"},
      {"empty datagram", udp4(""), "", ""},
      {"shorter than a UDP header", short_udp, std::nullopt,
       "dropping a UDP packet 10.0.0.1 -> 10.0.0.2 that does not parse (truncated, 4 bytes; an IP fragment?)"},
      {"later IPv4 fragment", fragment, std::nullopt,
       "dropping a UDP packet 10.0.0.1 -> 10.0.0.2 that does not parse (IP fragment, 21 bytes; an IP fragment?)"},
      {"not IP", Packet(40, 0x50), std::nullopt, "dropping a packet that is not IP: bad version"},
  };
  LogLevel level;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::CaptureSink logs;
    Packet p = c.packet;
    // Goes straight into the intake, past submit, which would refuse the packet that is not IP.
    // This way recv() has to cope with it on its own.
    ASSERT_TRUE(f.queues->udp_intake->try_push(p));
    const auto got = f.received();
    ASSERT_EQ(got.size(), c.data ? 1u : 0u);
    if (c.data) {
      EXPECT_EQ(got[0].data, bytes(*c.data));
    }
    if (*c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST(UdpSocketRecv, TakesAddressesAndPortsFromThePacket) {
  Fixture f;
  // Ports other than the helper's defaults, so that values fixed anywhere in the read path would
  // not match.
  Packet p = udp4("x", 41000, 853);
  ASSERT_TRUE(f.queues->udp_intake->try_push(p));
  const auto got = f.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].src, (session::SocketAddr{asio::ip::make_address("10.0.0.1"), 41000}));
  EXPECT_EQ(got[0].dst, (session::SocketAddr{asio::ip::make_address("10.0.0.2"), 853}));
}

TEST(NetstackUdpSend, BuildsOnePacketWithHopLimit20AndValidChecksums) {
  for (const char* remote : {"192.0.2.7", "2001:db8::7"}) {
    SCOPED_TRACE(remote);
    asio::io_context io;
    auto queue = std::make_shared<PacketQueue>(io.get_executor(), 4);
    // A colon marks the remote address as IPv6. The local address must be of the same family,
    // since a mixed pair is refused.
    const std::string local = std::string(remote).find(':') == std::string::npos ? "10.0.0.1" : "fd00::1";
    const session::SocketAddr src{asio::ip::make_address(remote), 53};
    const session::SocketAddr dst{asio::ip::make_address(local), 5000};
    ASSERT_TRUE(netstack_udp_send(PacketOutbound(queue), src, dst, bytes("answer")).has_value());
    ASSERT_EQ(queue->size(), 1u);
    const auto packet = run(queue->pop());
    ASSERT_TRUE(packet.has_value());
    const auto ip = ns::parse_ip(*packet);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->v6 ? ip->ipv6.hop_limit : ip->ipv4.ttl, 20);
    if (!ip->v6) {
      EXPECT_TRUE(ip->ipv4.checksum_valid());
    }
    EXPECT_EQ(ip->protocol, ns::kProtocolUdp);
    const auto udp = ns::parse_udp(ip->payload);
    ASSERT_TRUE(udp.has_value());
    // Summing a datagram together with its own checksum field gives 0 when that checksum is right.
    EXPECT_EQ(ns::transport_checksum(*ip, udp->datagram), 0);
    EXPECT_EQ(udp->source_port, 53);
    EXPECT_EQ(udp->destination_port, 5000);
    EXPECT_EQ(Packet(udp->payload.begin(), udp->payload.end()), bytes("answer"));
    // IP header, UDP header and the 6 bytes of "answer": 34 bytes over IPv4, 54 over IPv6.
    EXPECT_EQ(packet->size(), (ip->v6 ? 40u : 20u) + 8u + 6u);
    EXPECT_EQ(ns::to_string(ns::IpAddress::from_bytes(ip->source)), remote);
    EXPECT_EQ(ns::to_string(ns::IpAddress::from_bytes(ip->destination)), local);
  }
}

TEST(NetstackUdpSend, EdgeCases) {
  const session::SocketAddr v4{asio::ip::make_address("192.0.2.7"), 53};
  const session::SocketAddr v4_app{asio::ip::make_address("10.0.0.1"), 5000};
  const session::SocketAddr v6_app{asio::ip::make_address("fd00::1"), 5000};
  asio::io_context io;

  // Room for one packet, so the first real send fills the queue and the second meets it full. The
  // empty and the mixed-family sends before them must not use up that slot.
  auto queue = std::make_shared<PacketQueue>(io.get_executor(), 1);
  EXPECT_TRUE(netstack_udp_send(PacketOutbound(queue), v4, v4_app, {}).has_value());
  EXPECT_EQ(queue->size(), 0u) << "an empty payload sends nothing";

  const auto mixed = netstack_udp_send(PacketOutbound(queue), v4, v6_app, bytes("x"));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(),
            session::IoError(session::IoErrorKind::InvalidInput, "UDP socket only supports IPv4 and IPv6"));

  ASSERT_TRUE(netstack_udp_send(PacketOutbound(queue), v4, v4_app, bytes("1")).has_value());
  EXPECT_TRUE(netstack_udp_send(PacketOutbound(queue), v4, v4_app, bytes("2")).has_value())
      << "a full queue drops the datagram and succeeds";
  EXPECT_EQ(queue->size(), 1u);

  // The queue still holds its packet, so it is full and closed at once. Closed wins: the send
  // reports an error where a merely full queue would drop the datagram and succeed.
  queue->close();
  const auto closed = netstack_udp_send(PacketOutbound(queue), v4, v4_app, bytes("3"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "packet outbound channel closed");

  // A new queue, because the other is closed and would fail any send. 65536 bytes cannot be
  // described by UDP's 16-bit length, which also counts the 8 header bytes.
  auto big = std::make_shared<PacketQueue>(io.get_executor(), 1);
  EXPECT_FALSE(netstack_udp_send(PacketOutbound(big), v4, v4_app, Packet(65536)).has_value());
}

TEST(UdpSocketSend, DroppingTheSocketEndsTheUdpOutput) {
  Fixture f;
  f.udp.reset();
  EXPECT_FALSE(f.queues->udp_output->is_open());
}

TEST(PacketDump, LogsBothDirectionsAtTraceOnly) {
  Fixture f;
  log::CaptureSink logs;
  ASSERT_TRUE(f.stack->submit(udp4("q")).has_value());
  EXPECT_TRUE(logs.events().empty()) << "trace is off";
  LogLevel level;
  // The first packet was never flushed and is simply replaced. The inbound dump is written by
  // submit itself, so no flush is needed here either.
  ASSERT_TRUE(f.stack->submit(udp4("q")).has_value());
  ASSERT_TRUE(f.udp
                  ->send(UdpPacket{
                      {asio::ip::make_address("10.0.0.2"), 53}, {asio::ip::make_address("10.0.0.1"), 5000}, bytes("a")})
                  .has_value());
  const auto reply = run(f.io, f.stack->next());
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> dumps;
  for (const auto& e : logs.events()) {
    // Trace lets other targets of the stack write too, so only the dump's own target is counted.
    if (e.target == "qelmor_netstack::debug") dumps.push_back(e.message);
  }
  ASSERT_EQ(dumps.size(), 2u);
  // The first len is the IP payload, 8 bytes of UDP header plus 1 of data; the second is the data
  // alone.
  EXPECT_EQ(dumps[0], "tun inbound packet: IPv4 10.0.0.1 > 10.0.0.2 proto=Udp hop=64 len=9 UDP 5000 > 53 len=1");
  EXPECT_EQ(dumps[1], "tun reply packet: IPv4 10.0.0.2 > 10.0.0.1 proto=Udp hop=20 len=9 UDP 53 > 5000 len=1");
}

TEST(NetStackCreate, WiresTheUdpSocketToTheStream) {
  asio::io_context io;
  auto parts = NetStack::create(io.get_executor());
  ASSERT_TRUE(parts.stack && parts.listener && parts.udp);
  // Here the queues come from create(), so this shows that the stack and the socket it returns
  // really share them: a packet goes in, is answered with its addresses swapped, and leaves
  // through next() towards the application.
  ASSERT_TRUE(parts.stack->submit(udp4("ping")).has_value());
  ASSERT_TRUE(parts.stack->flush().has_value());
  const auto datagram = run(io, parts.udp->recv());
  ASSERT_TRUE(datagram.has_value());
  ASSERT_TRUE(parts.udp->send(UdpPacket{datagram->dst, datagram->src, datagram->data}).has_value());
  const auto reply = run(io, parts.stack->next());
  ASSERT_TRUE(reply.has_value());
  const auto ip = ns::parse_ip(*reply);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ns::IpAddress::from_bytes(ip->destination), ns::IpAddress::from_v4(kApp4));
  // Two different resets: the first asks the listener to reset its connections, the second
  // destroys the listener and empties the pointer, so they cannot change places.
  parts.listener->reset();
  parts.listener.reset();
}

}  // namespace
}  // namespace vexo::engine::proxy::tun::ipstack
