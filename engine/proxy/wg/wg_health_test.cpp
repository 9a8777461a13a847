#include "engine/proxy/wg/wg_health.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kEndpoint = "203.0.113.7:51820";
constexpr std::string_view kTunnelIp = "10.7.0.2";

// A record on a clock that moves only when the test says so.
struct Tunnel {
  std::chrono::nanoseconds clock{5s};  // any origin
  ZaviraHealth health{[this] { return clock; }};

  void pass(std::chrono::nanoseconds d) { clock += d; }
  void watch() { wireguard_traffic_watch(health, kEndpoint, kTunnelIp); }
};

// The message of the one event captured, checked for its level, this
// module's target and the endpoint field.
std::string only_line(const log::CaptureSink& sink, log::Level level) {
  const auto events = sink.events();
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1) return {};
  EXPECT_EQ(events[0].level, level);
  EXPECT_EQ(events[0].target, "vexo_wg_core::wireguard");
  EXPECT_EQ(events[0].fields.size(), 1u);
  if (!events[0].fields.empty()) {
    EXPECT_EQ(events[0].fields[0].value, kEndpoint);
  }
  return events[0].message;
}

// ---------------------------------------------------------------- packets

// The header and its transport sized once: inserting after the header
// makes GCC 12 at -O3 report a copy past its end.
Bytes ipv4(std::uint8_t protocol, Bytes transport) {
  const std::size_t total = 20 + transport.size();
  Bytes p(total);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64, p[9] = protocol;
  std::copy(transport.begin(), transport.end(), p.begin() + 20);
  return p;
}

Bytes ipv6(std::uint8_t next_header, Bytes transport) {
  Bytes p(40 + transport.size());
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(transport.size() >> 8), p[5] = static_cast<std::uint8_t>(transport.size());
  p[6] = next_header, p[7] = 64;
  std::copy(transport.begin(), transport.end(), p.begin() + 40);
  return p;
}

Bytes udp(std::uint16_t source_port, std::uint16_t destination_port) {
  Bytes u(8 + 12);
  u[0] = static_cast<std::uint8_t>(source_port >> 8), u[1] = static_cast<std::uint8_t>(source_port);
  u[2] = static_cast<std::uint8_t>(destination_port >> 8), u[3] = static_cast<std::uint8_t>(destination_port);
  u[5] = static_cast<std::uint8_t>(u.size());
  return u;
}

Bytes tcp() { return Bytes(20); }

Bytes dns_query() { return ipv4(17, udp(40000, 53)); }

TEST(ZaviraHealth, NoteSentPacketCountsWhatAlwaysDrawsAReply) {
  auto truncated = [](Bytes p, std::size_t n) { return Bytes(p.begin(), p.begin() + static_cast<long>(n)); };
  auto with = [](Bytes p, std::size_t at, std::uint8_t value) { return p[at] = value, p; };
  const struct {
    const char* name;
    Bytes packet;
    bool counts;
  } cases[] = {
      {"IPv4 TCP", ipv4(6, tcp()), true},
      {"IPv4 UDP to 53", ipv4(17, udp(40000, 53)), true},
      {"IPv6 TCP", ipv6(6, tcp()), true},
      {"IPv6 UDP to 53", ipv6(17, udp(40000, 53)), true},
      {"IPv4 UDP to 443", ipv4(17, udp(40000, 443)), false},
      {"IPv4 UDP from 53", ipv4(17, udp(53, 40000)), false},
      {"IPv4 ICMP", ipv4(1, Bytes(8)), false},
      {"IPv6 ICMPv6", ipv6(58, Bytes(8)), false},
      {"empty", {}, false},
      {"IPv4 header cut short", truncated(ipv4(6, tcp()), 19), false},
      {"IPv4 header length below 20", with(ipv4(6, tcp()), 0, 0x44), false},
      {"IPv4 header length beyond the packet", with(ipv4(6, tcp()), 0, 0x4f), false},
      {"IPv4 total length beyond the packet", truncated(ipv4(6, tcp()), 39), false},
      {"IPv4 TCP header cut short", ipv4(6, Bytes(19)), false},
      {"IPv4 UDP header cut short", with(ipv4(17, udp(40000, 53)), 3, 20 + 7), false},
      {"IPv4 later fragment", with(ipv4(17, udp(40000, 53)), 7, 0x10), false},
      {"IPv6 header cut short", truncated(ipv6(6, tcp()), 39), false},
      {"IPv6 payload length beyond the packet", truncated(ipv6(17, udp(40000, 53)), 50), false},
      {"IPv6 extension header", ipv6(0, Bytes(8)), false},
      {"version 5", with(ipv4(6, tcp()), 0, 0x55), false},
  };
  for (const auto& c : cases) {
    Tunnel t;
    EXPECT_EQ(t.health.note_sent_packet(c.packet), c.counts) << c.name;
    EXPECT_EQ(t.health.unanswered_count.load(), c.counts ? 1u : 0u) << c.name;
    EXPECT_EQ(t.health.first_unanswered_ms.load(), c.counts ? 1u : 0u) << c.name;
  }
}

TEST(ZaviraHealth, FirstUnansweredStaysUntilDataComesBack) {
  Tunnel t;
  t.pass(300ms);
  t.health.note_sent_packet(dns_query());
  t.pass(2s);
  t.health.note_sent_packet(ipv4(6, tcp()));
  EXPECT_EQ(t.health.first_unanswered_ms.load(), 301u);
  EXPECT_EQ(t.health.unanswered_count.load(), 2u);

  t.health.note_data_received();
  EXPECT_EQ(t.health.last_data_ms.load(), 2301u);
  EXPECT_EQ(t.health.first_unanswered_ms.load(), 0u);
  EXPECT_EQ(t.health.unanswered_count.load(), 0u);
}

TEST(ZaviraHealth, ReceivedSinceLooksAtDataKeepalivesAndControlReplies) {
  void (ZaviraHealth::*const stamps[])() = {&ZaviraHealth::note_data_received, &ZaviraHealth::note_keepalive,
                                            &ZaviraHealth::note_control_reply,
                                            &ZaviraHealth::note_foreign_session_packet};
  for (std::size_t i = 0; i < std::size(stamps); ++i) {
    Tunnel t;
    t.pass(1s);
    const std::uint64_t start = t.health.now_ms();
    (t.health.*stamps[i])();
    EXPECT_FALSE(t.health.received_since(start)) << i;  // same millisecond is not later
    t.pass(1ms);
    (t.health.*stamps[i])();
    EXPECT_EQ(t.health.received_since(start), i < 3) << i;  // a foreign-session packet is no answer
  }
}

TEST(ZaviraHealth, HandshakeRequestIsTakenAtMostOncePerSecond) {
  Tunnel t;
  EXPECT_FALSE(t.health.take_handshake_request());  // nothing asked

  t.health.request_liveness_kick();
  EXPECT_TRUE(t.health.take_handshake_request());
  EXPECT_FALSE(t.health.take_handshake_request());  // taken
  EXPECT_EQ(t.health.last_liveness_kick_ms.load(), 1u);

  t.pass(999ms);
  t.health.request_liveness_kick();
  EXPECT_FALSE(t.health.take_handshake_request());
  EXPECT_FALSE(t.health.liveness_kick_requested.load());  // cleared even when refused

  t.pass(1ms);
  t.health.request_liveness_kick();
  EXPECT_TRUE(t.health.take_handshake_request());
  EXPECT_EQ(t.health.last_liveness_kick_ms.load(), 1001u);
}

TEST(ZaviraHealth, HintFollowsTheFlagsKeyInUseFirst) {
  const struct {
    bool key_in_use;
    bool drops;
    std::optional<std::string_view> hint;
  } cases[] = {
      {false, false, std::nullopt},
      {false, true, kPeerDropsTrafficHint},
      {true, false, kKeyInUseElsewhereHint},
      {true, true, kKeyInUseElsewhereHint},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.health.key_in_use_elsewhere = c.key_in_use;
    t.health.peer_drops_traffic = c.drops;
    EXPECT_EQ(t.health.health_hint(), c.hint);
    EXPECT_EQ(t.health.append_health_hint("connect failed"),
              c.hint ? "connect failed: " + std::string(*c.hint) : "connect failed");
  }
  EXPECT_TRUE(kKeyInUseElsewhereHint.ends_with(kKeyInUseElsewhereTag));
  EXPECT_TRUE(kPeerDropsTrafficHint.ends_with(kPeerDropsTrafficTag));
}

// ------------------------------------------------------- key in use elsewhere

// `count` foreign-session packets spread evenly over 2.5 s, then 3 s of quiet.
void foreign_burst(Tunnel& t, int count) {
  const auto first = t.clock;
  for (int i = 0; i < count; ++i) {
    t.clock = first + 2500ms * i / (count - 1);
    t.health.note_foreign_session_packet();
  }
  t.pass(3s);
}

TEST(TrafficWatch, EightForeignPacketsOverTwoSecondsMeanTheKeyIsInUseElsewhere) {
  for (int count : {7, 8}) {
    Tunnel t;
    foreign_burst(t, count);
    log::CaptureSink sink;
    t.watch();
    EXPECT_EQ(t.health.key_in_use_elsewhere.load(), count == 8) << count;
    if (count == 7) {
      EXPECT_TRUE(sink.events().empty());
      continue;
    }
    EXPECT_EQ(only_line(sink, log::Level::Warn),
              "WG: 8 packets from the server over 3s were encrypted for a session this client does not have — this "
              "config's private key is connected on another device or app at the same time. The server keeps one "
              "session per key and sends everything to whichever device sent last, so the two knock each other "
              "off. Give each device its own config (in 3x-ui, its own client).");
  }
}

TEST(TrafficWatch, ForeignPacketsNeedSpreadAndRecency) {
  Tunnel burst;  // eight within 1 s: a burst of stale packets
  for (int i = 0; i < 8; ++i) burst.pass(100ms), burst.health.note_foreign_session_packet();
  burst.watch();
  EXPECT_FALSE(burst.health.key_in_use_elsewhere.load());

  Tunnel old;  // the last one 10 s ago
  foreign_burst(old, 8);
  old.pass(7s);
  old.watch();
  EXPECT_FALSE(old.health.key_in_use_elsewhere.load());
}

TEST(TrafficWatch, ForeignWindowRestartsAfterTenSeconds) {
  Tunnel t;
  t.health.note_foreign_session_packet();
  t.pass(10s);
  t.health.note_foreign_session_packet();  // exactly 10 s in: same window
  EXPECT_EQ(t.health.foreign_count.load(), 2u);
  EXPECT_EQ(t.health.foreign_window_start_ms.load(), 1u);

  t.pass(1ms);
  t.health.note_foreign_session_packet();
  EXPECT_EQ(t.health.foreign_count.load(), 1u);
  EXPECT_EQ(t.health.foreign_window_start_ms.load(), 10'002u);
  EXPECT_EQ(t.health.last_foreign_ms.load(), 10'002u);
}

TEST(TrafficWatch, KeyInUseClearsAfterTwoMinutesOfQuiet) {
  Tunnel t;
  foreign_burst(t, 8);
  t.watch();
  ASSERT_TRUE(t.health.key_in_use_elsewhere.load());

  t.pass(120s - 3s - 1ms);
  log::CaptureSink sink;
  t.watch();
  EXPECT_TRUE(t.health.key_in_use_elsewhere.load());
  EXPECT_TRUE(sink.events().empty());

  t.pass(1ms);
  t.watch();
  EXPECT_FALSE(t.health.key_in_use_elsewhere.load());
  EXPECT_EQ(only_line(sink, log::Level::Info),
            "WG: no packets for another session for 120s — the other device on this key has gone");
}

// ------------------------------------------------------- peer drops traffic

// Two DNS queries, then (optionally) a keepalive from the server; `wait`
// ends 10 s after the first query.
void unanswered_queries(Tunnel& t, bool keepalive_after, std::chrono::milliseconds wait = 8s) {
  t.health.note_keepalive();
  t.pass(1s);
  t.health.note_sent_packet(dns_query());
  t.pass(1s);
  t.health.note_sent_packet(dns_query());
  t.pass(1s);
  if (keepalive_after) t.health.note_keepalive();
  t.pass(wait);
}

TEST(TrafficWatch, UnansweredQueriesWithKeepalivesMeanThePeerDropsTraffic) {
  Tunnel t;
  unanswered_queries(t, true);
  log::CaptureSink sink;
  t.watch();
  EXPECT_TRUE(t.health.peer_drops_traffic.load());
  EXPECT_EQ(t.health.drops_flagged_ms.load(), t.health.now_ms());
  EXPECT_EQ(only_line(sink, log::Level::Warn),
            "WG: 2 packets that always draw a reply went unanswered for 10s while the server kept the session alive "
            "with keepalives — it drops this tunnel's traffic. Most often the tunnel address (10.7.0.2) is not the "
            "one the server assigned to this peer: a 3x-ui 3.8.5 subscription hands a client on both a WireGuard "
            "and an AmneziaWG inbound the other inbound's address (3x-ui #6641). Otherwise the server itself has no "
            "route out.");
}

TEST(TrafficWatch, DroppedTrafficNeedsKeepalivesTimeAndNoForeignSession) {
  Tunnel no_keepalive;
  unanswered_queries(no_keepalive, false);
  no_keepalive.watch();
  EXPECT_FALSE(no_keepalive.health.peer_drops_traffic.load());

  Tunnel too_soon;
  unanswered_queries(too_soon, true, 8s - 1ms);
  too_soon.watch();
  EXPECT_FALSE(too_soon.health.peer_drops_traffic.load());

  Tunnel one_query;
  one_query.health.note_sent_packet(dns_query());
  one_query.pass(1s);
  one_query.health.note_keepalive();
  one_query.pass(10s);
  one_query.watch();
  EXPECT_FALSE(one_query.health.peer_drops_traffic.load());

  Tunnel foreign;  // one foreign packet since: that is the other pattern's business
  unanswered_queries(foreign, true);
  foreign.health.note_foreign_session_packet();
  foreign.pass(1ms);
  foreign.watch();
  EXPECT_FALSE(foreign.health.peer_drops_traffic.load());
}

TEST(TrafficWatch, DataComingBackClearsDroppedTraffic) {
  Tunnel t;
  unanswered_queries(t, true);
  t.watch();
  ASSERT_TRUE(t.health.peer_drops_traffic.load());

  log::CaptureSink sink;
  t.pass(5s);
  t.watch();  // still nothing back: stays, and says nothing
  EXPECT_TRUE(t.health.peer_drops_traffic.load());
  EXPECT_TRUE(sink.events().empty());

  t.health.note_data_received();
  t.watch();
  EXPECT_FALSE(t.health.peer_drops_traffic.load());
  EXPECT_EQ(only_line(sink, log::Level::Info), "WG: traffic comes back through the tunnel again");
}

TEST(TrafficWatch, KeyInUseWinsOverDroppedTraffic) {
  Tunnel t;
  unanswered_queries(t, true);
  t.watch();
  ASSERT_TRUE(t.health.peer_drops_traffic.load());

  foreign_burst(t, 8);
  t.watch();
  EXPECT_TRUE(t.health.key_in_use_elsewhere.load());
  EXPECT_FALSE(t.health.peer_drops_traffic.load());
  EXPECT_EQ(t.health.health_hint(), kKeyInUseElsewhereHint);

  // While the key is in use elsewhere the watch does not look for dropped
  // traffic, though the pattern is there again.
  t.health.note_data_received();
  unanswered_queries(t, true);
  t.watch();
  EXPECT_FALSE(t.health.peer_drops_traffic.load());
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
