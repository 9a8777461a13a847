// Two sockets back to back through a link in the test: every dispatched
// packet is parsed (and its checksum checked) and handed to the other side
// after a one-way delay, on a clock the test drives. Tables inject loss,
// reordering and duplicates, or strip the TCP options off the SYNs.

#include "engine/netstack/tcp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/tcp_ring.hpp"
#include "engine/netstack/tcp_stream_test_support.hpp"

namespace vexo::engine::netstack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

IpEndpoint endpoint(bool v6, std::uint8_t last, std::uint16_t port) {
  IpEndpoint e;
  e.address.v6 = v6;
  if (v6) {
    e.address.bytes = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  } else {
    e.address.bytes[0] = 10;
    e.address.bytes[3] = last;
  }
  e.port = port;
  return e;
}

using testing::PatternStream;
using testing::stream_byte;

// A segment as the link saw it.
struct Seen {
  Instant at;
  bool from_a = false;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t window = 0;
  std::size_t payload = 0;
  TcpOptions options;
};

// Rebuilds a packet with changed TCP fields (the test's own segments).
Bytes rebuild(const Bytes& packet, const std::function<void(TcpParams&, Bytes&)>& change) {
  const auto ip = parse_ip(packet);
  const auto tcp = parse_tcp(ip->payload);
  TcpParams p{tcp->source_port, tcp->destination_port, tcp->sequence,       tcp->acknowledgment,
              tcp->flags,       tcp->window,           tcp->urgent_pointer, tcp->options};
  Bytes payload(tcp->payload.begin(), tcp->payload.end());
  change(p, payload);
  Bytes out(packet.size() + 64);
  std::optional<MutableBytes> built;
  if (ip->v6) {
    Ipv6Params ip6;
    std::copy_n(ip->source.begin(), 16, ip6.source.begin());
    std::copy_n(ip->destination.begin(), 16, ip6.destination.begin());
    built = build_tcp(out, ip6, p, payload);
  } else {
    Ipv4Params ip4;
    std::copy_n(ip->source.begin(), 4, ip4.source.begin());
    std::copy_n(ip->destination.begin(), 4, ip4.destination.begin());
    built = build_tcp(out, ip4, p, payload);
  }
  out.resize(built->size());
  return out;
}

struct Link {
  TcpSocket a;
  TcpSocket b;
  Instant now = Instant(1000s);
  Duration delay = 10ms;
  std::size_t mtu = 1500;
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  bool strip_syn_options = false;
  bool cut = false;  // drops everything
  std::mt19937 rng{7};
  std::multimap<Instant, std::pair<bool, Bytes>> transit;  // to_b, packet
  std::vector<Seen> seen;
  std::function<void(Link&)> app;  // runs between steps
  Bytes out = Bytes(65536);
  std::size_t idle_spins = 0;
  std::size_t dropped[2] = {0, 0};  // data segments, [to_b]
  std::uint64_t bits_per_second = 200'000'000;
  Instant busy_until[2] = {};

  explicit Link(const TcpConfig& ca = {}, const TcpConfig& cb = {}) : a(ca), b(cb) {}

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  void send(bool to_b, Bytes packet) {
    const auto ip = parse_ip(packet);
    ASSERT_TRUE(ip.has_value());
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp.has_value());
    ASSERT_EQ(transport_checksum(*ip, ip->payload), 0);
    ASSERT_LE(packet.size(), mtu);
    seen.push_back(
        {now, to_b, tcp->flags, tcp->sequence, tcp->acknowledgment, tcp->window, tcp->payload.size(), tcp->options});
    if (strip_syn_options && tcp->has(tcp_flag::syn)) {
      packet = rebuild(packet, [](TcpParams& p, Bytes&) { p.options = {}; });
    }
    if (cut || chance(loss)) {
      if (tcp->payload.size() > 0) ++dropped[to_b];
      return;
    }
    // Serialised at the link's rate behind what is queued, then the delay.
    Instant& free_at = busy_until[to_b];
    free_at = std::max(free_at, now) + std::chrono::nanoseconds(packet.size() * 8 * 1000000000ull / bits_per_second);
    Instant at = free_at + delay;
    if (chance(reorder)) at += std::chrono::milliseconds(1 + rng() % 4);
    if (chance(duplicate)) transit.emplace(at + 1ms, std::pair{to_b, packet});
    transit.emplace(at, std::pair{to_b, std::move(packet)});
  }

  void deliver(bool to_b, const Bytes& packet) {
    TcpSocket& s = to_b ? b : a;
    const auto ip = parse_ip(packet);
    const auto tcp = parse_tcp(ip->payload);
    if (s.accepts(*ip, *tcp)) s.process(now, *ip, *tcp);
  }

  void pump() {
    for (const bool from_a : {true, false}) {
      TcpSocket& s = from_a ? a : b;
      for (int i = 0; i < 100000; ++i) {
        const auto n = s.dispatch(now, out, mtu);
        if (!n) break;
        send(from_a, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)));
      }
    }
  }

  // One step: the app, the sockets' output, then the clock to the next
  // event. False when nothing is left to happen.
  bool step(std::optional<Instant> until = std::nullopt) {
    if (app) app(*this);
    pump();
    std::optional<Instant> next;
    if (!transit.empty()) next = transit.begin()->first;
    for (TcpSocket* s : {&a, &b}) {
      if (const auto t = s->poll_at(now)) next = next ? std::min(*next, *t) : *t;
    }
    if (until && (!next || *next > *until)) {
      now = std::max(now, *until);
      return false;
    }
    if (!next) return false;
    if (*next <= now) {
      // Asked at once again although pump() just emptied both sockets:
      // allowed only a few times in a row (busy polling otherwise).
      if (++idle_spins > 3) ADD_FAILURE() << "poll_at keeps answering now";
      if (idle_spins > 3) return false;
    } else {
      idle_spins = 0;
      now = *next;
    }
    while (!transit.empty() && transit.begin()->first <= now) {
      auto node = transit.extract(transit.begin());
      deliver(node.mapped().first, node.mapped().second);
      idle_spins = 0;
    }
    return true;
  }

  bool run_until(const std::function<bool()>& done, Duration limit = 600s) {
    const Instant end = now + limit;
    while (!done()) {
      if (now > end || !step()) return done();
    }
    return true;
  }

  void run_for(Duration d) {
    const Instant end = now + d;
    while (now < end && step(end)) {
    }
  }

  std::size_t count(bool from_a, const std::function<bool(const Seen&)>& f) const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.from_a == from_a && f(s); }));
  }
};

void establish(Link& l, bool v6 = false, std::uint32_t iss_a = 1000, std::uint32_t iss_b = 5000,
               bool listen_any = true) {
  const IpEndpoint server = endpoint(v6, 2, 443);
  IpEndpoint listen_on = server;
  if (listen_any) listen_on.address = IpAddress{.v6 = v6, .bytes = {}};
  ASSERT_TRUE(l.b.listen(listen_on, iss_b).has_value());
  ASSERT_TRUE(l.a.connect(endpoint(v6, 1, 40000), server, iss_a).has_value());
  ASSERT_TRUE(
      l.run_until([&] { return l.a.state() == TcpState::established && l.b.state() == TcpState::established; }, 30s));
}

// One stream from `from` to `to` while the link runs.
struct Transfer : PatternStream {
  Transfer() { close_when_sent = true; }
  void run(TcpSocket& from, TcpSocket& to) {
    send_to(from);
    receive_from(to);
  }
};

TEST(TcpSocket, HandshakeActiveToPassive) {
  struct Case {
    const char* name;
    bool v6;
    bool listen_any;
    bool strip;
  };
  for (const Case& c : {Case{"v4 any-IP", false, true, false}, Case{"v4 bound", false, false, false},
                        Case{"v6 any-IP", true, true, false}, Case{"v4 no options", false, true, true}}) {
    SCOPED_TRACE(c.name);
    Link l;
    l.strip_syn_options = c.strip;
    establish(l, c.v6, 1000, 5000, c.listen_any);
    EXPECT_EQ(l.b.local_endpoint(), endpoint(c.v6, 2, 443));
    EXPECT_EQ(l.b.remote_endpoint(), endpoint(c.v6, 1, 40000));
    ASSERT_GE(l.seen.size(), 3u);
    EXPECT_EQ(l.seen[0].flags, tcp_flag::syn);
    EXPECT_EQ(l.seen[0].seq, 1000u);
    EXPECT_EQ(l.seen[0].options.mss, c.v6 ? 1440 : 1460);
    EXPECT_EQ(l.seen[0].options.window_scale, 5);  // 1 MiB fits 16 bits at shift 5
    EXPECT_EQ(l.seen[1].flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(l.seen[1].ack, 1001u);
    EXPECT_EQ(l.seen[1].seq, 5000u);
    // The SYN-ACK answers only the options the SYN (as it arrived) carried.
    EXPECT_EQ(l.seen[1].options.window_scale.has_value(), !c.strip);
    EXPECT_EQ(l.seen[1].options.sack_permitted, !c.strip);
    EXPECT_EQ(l.seen[1].options.timestamps.has_value(), !c.strip);
    // After it: timestamps on every segment when negotiated, and the
    // window field scaled (1 MiB >> 5) or not (at most 64 KiB - 1).
    const Seen& ack = l.seen[2];
    EXPECT_EQ(ack.options.timestamps.has_value(), !c.strip);
    EXPECT_EQ(ack.window, c.strip ? 0xFFFF : (1 << 20) >> 5);
  }
}

TEST(TcpSocket, SimultaneousOpenAndSynToListenerBothWays) {
  // b actively opens to a listening a: the roles swapped.
  Link l;
  ASSERT_TRUE(l.a.listen(endpoint(false, 1, 40000), 77).has_value());
  ASSERT_TRUE(l.b.connect(endpoint(false, 2, 443), endpoint(false, 1, 40000), 99).has_value());
  EXPECT_TRUE(
      l.run_until([&] { return l.a.state() == TcpState::established && l.b.state() == TcpState::established; }));

  // Both open actively at once.
  Link s;
  ASSERT_TRUE(s.a.connect(endpoint(false, 1, 40000), endpoint(false, 2, 443), 10).has_value());
  ASSERT_TRUE(s.b.connect(endpoint(false, 2, 443), endpoint(false, 1, 40000), 20).has_value());
  EXPECT_TRUE(
      s.run_until([&] { return s.a.state() == TcpState::established && s.b.state() == TcpState::established; }));
  EXPECT_EQ(s.a.state(), TcpState::established);
}

TEST(TcpSocket, TransferIntegrity) {
  struct Case {
    const char* name;
    bool a_to_b;
    double loss;
    double reorder;
    double duplicate;
    bool strip;
    std::uint32_t iss;
    bool v6;
    std::size_t mtu = 1500;
    std::size_t buffers = 1 << 20;
  };
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 300000;
  const Case cases[] = {
      {"clean a->b", true, 0, 0, 0, false, 1000, false},
      {"clean b->a v6, MTU 1280", false, 0, 0, 0, false, 1000, true, 1280},
      {"2% loss a->b", true, 0.02, 0, 0, false, 1000, false},
      {"2% loss b->a", false, 0.02, 0, 0, false, 1000, false},
      {"reorder and duplicates", true, 0, 0.1, 0.02, false, 1000, false},
      {"loss and reorder, sequence wraps", true, 0.02, 0.05, 0, false, near_wrap, false},
      {"2% loss without options (NewReno)", true, 0.02, 0, 0, true, 1000, false},
      {"clean without options, sequence wraps", false, 0, 0, 0, true, near_wrap, false},
      {"4 MiB buffers, 2% loss", true, 0.02, 0, 0, false, 1000, false, 1500, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConfig config;
    config.receive_buffer = config.send_buffer = c.buffers;
    Link l(config, config);
    l.strip_syn_options = c.strip;
    l.mtu = c.mtu;
    establish(l, c.v6, c.iss, c.iss + 12345);
    EXPECT_EQ(l.seen[0].options.mss, c.mtu - (c.v6 ? 60 : 40));
    EXPECT_EQ(l.seen[0].options.window_scale, c.buffers > (1 << 20) ? 7 : 5);
    l.loss = c.loss;
    l.reorder = c.reorder;
    l.duplicate = c.duplicate;
    Transfer t;
    t.total = 8 << 20;
    TcpSocket& from = c.a_to_b ? l.a : l.b;
    TcpSocket& to = c.a_to_b ? l.b : l.a;
    l.app = [&](Link&) { t.run(from, to); };
    const Instant start = l.now;
    ASSERT_TRUE(l.run_until([&] { return to.peer_finished(); }, 600s)) << t.received;
    const Duration took = l.now - start;
    const auto stats = from.stats();
    EXPECT_EQ(t.received, t.total);
    EXPECT_FALSE(t.corrupt);
    if (c.loss > 0) {
      EXPECT_GT(stats.retransmissions, 0u);
    }
    if (!c.strip) {
      // SACK resends the holes alone, and finds them without the RTO;
      // reordering alone costs (almost) nothing once it is recognised.
      EXPECT_LE(stats.retransmissions, l.dropped[c.a_to_b] * 3 / 2 + 20);
      EXPECT_LE(stats.timeouts, 2u);
    }
    if (c.loss == 0 && !c.strip) {
      // 8 MiB through 200 Mbit/s at 20 ms RTT: the 1 MiB window fills.
      EXPECT_LT(took, 1s);
    }
    if (c.loss == 0 && c.reorder == 0) {
      // Delayed ACKs: about one per two full segments.
      const bool from_a = c.a_to_b;
      const auto data = l.count(from_a, [](const Seen& s) { return s.payload > 0; });
      const auto acks = l.count(!from_a, [](const Seen& s) { return s.payload == 0; });
      EXPECT_LT(acks, data * 6 / 10) << data;
      EXPECT_EQ(from.stats().retransmissions, 0u);
    }
    to.close();
    EXPECT_TRUE(l.run_until([&] { return from.state() == TcpState::time_wait && to.state() == TcpState::closed; }));
  }
}

TEST(TcpSocket, HalfCloseThenBothClose) {
  Link l;
  establish(l);
  Transfer t;
  t.total = 300000;
  l.app = [&](Link&) { t.run(l.a, l.b); };
  ASSERT_TRUE(l.run_until([&] { return l.b.peer_finished() && l.a.state() == TcpState::fin_wait_2; }));
  EXPECT_EQ(t.received, t.total);
  EXPECT_FALSE(t.corrupt);
  EXPECT_EQ(l.b.state(), TcpState::close_wait);
  EXPECT_EQ(l.a.state(), TcpState::fin_wait_2);
  EXPECT_FALSE(l.a.may_send());
  EXPECT_TRUE(l.a.may_recv());
  EXPECT_FALSE(l.b.may_recv());
  EXPECT_TRUE(l.b.may_send());

  // The other way still carries data until b closes too.
  Transfer back;
  back.total = 200000;
  l.app = [&](Link&) { back.run(l.b, l.a); };
  ASSERT_TRUE(l.run_until([&] { return l.a.peer_finished(); }));
  EXPECT_EQ(back.received, back.total);
  EXPECT_FALSE(back.corrupt);
  l.app = nullptr;
  ASSERT_TRUE(l.run_until([&] { return l.a.state() == TcpState::time_wait && l.b.state() == TcpState::closed; }));
  // TIME-WAIT lasts 2 s, then nothing is left to poll.
  const Instant entered = l.now;
  l.run_for(10s);
  EXPECT_EQ(l.a.state(), TcpState::closed);
  EXPECT_EQ(l.a.poll_at(l.now), std::nullopt);
  EXPECT_EQ(l.b.poll_at(l.now), std::nullopt);
  EXPECT_LE(l.now - entered, 10s);
}

TEST(TcpSocket, SimultaneousCloseGoesThroughClosing) {
  Link l;
  establish(l);
  l.a.close();
  l.b.close();
  EXPECT_EQ(l.a.state(), TcpState::fin_wait_1);
  l.pump();  // both FINs cross on the link
  EXPECT_TRUE(l.run_until([&] { return l.a.state() == TcpState::closing && l.b.state() == TcpState::closing; }, 1s));
  EXPECT_TRUE(
      l.run_until([&] { return l.a.state() == TcpState::time_wait && l.b.state() == TcpState::time_wait; }, 1s));
  EXPECT_TRUE(l.a.peer_finished());
  l.run_for(3s);
  EXPECT_EQ(l.a.state(), TcpState::closed);
  EXPECT_EQ(l.b.state(), TcpState::closed);
}

TEST(TcpSocket, AbortResetsPeer) {
  Link l;
  establish(l);
  ASSERT_TRUE(l.a.send(Bytes(1000, 1)).has_value());
  l.run_for(100ms);
  l.a.abort();
  EXPECT_EQ(l.a.state(), TcpState::closed);
  ASSERT_TRUE(l.run_until([&] { return l.b.state() == TcpState::closed; }, 5s));
  EXPECT_EQ(l.count(true, [](const Seen& s) { return (s.flags & tcp_flag::rst) != 0; }), 1u);
}

// A segment from a's endpoint to b's, as a third party could forge it.
Bytes forged(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ConstBytes payload = {}) {
  Ipv4Params ip;
  ip.source = {10, 0, 0, 1};
  ip.destination = {10, 0, 0, 2};
  TcpParams p;
  p.source_port = 40000;
  p.destination_port = 443;
  p.sequence = seq;
  p.acknowledgment = ack;
  p.flags = flags;
  p.window = 1000;
  Bytes out(100 + payload.size());
  out.resize(build_tcp(out, ip, p, payload)->size());
  return out;
}

// The reader is slower than the connection's end: what the peer sent
// before its FIN was acknowledged, so it stays readable once the socket is
// CLOSED, however the end came. A reset before the FIN still drops it.
TEST(TcpSocket, UnreadDataOutlivesTheConnectionAfterThePeersFin) {
  enum class End { time_wait_runs_out, last_ack_acknowledged, reset_in_time_wait, reset_before_fin };
  struct Case {
    const char* name;
    End end;
    std::size_t readable;
  };
  constexpr std::size_t kTotal = 300000;
  for (const Case& c : {Case{"TIME-WAIT runs out", End::time_wait_runs_out, kTotal},
                        Case{"LAST-ACK acknowledged", End::last_ack_acknowledged, kTotal},
                        Case{"reset in TIME-WAIT", End::reset_in_time_wait, kTotal},
                        Case{"reset before the FIN", End::reset_before_fin, 0}}) {
    SCOPED_TRACE(c.name);
    Link l;
    establish(l);
    // b reads nothing until the end.
    Transfer t;
    t.total = kTotal;
    t.consume = false;
    const bool b_closes_first = c.end == End::time_wait_runs_out || c.end == End::reset_in_time_wait;
    if (b_closes_first) {
      l.b.close();
      ASSERT_TRUE(l.run_until([&] { return l.a.state() == TcpState::close_wait; }, 5s));
    }
    if (c.end == End::reset_before_fin) t.close_when_sent = false;
    l.app = [&](Link&) { t.run(l.a, l.b); };
    ASSERT_TRUE(l.run_until([&] { return l.b.recv_queue() == kTotal && l.a.send_queue() == 0; }, 30s));
    l.app = nullptr;
    // The last segment from a: a's next sequence number follows it.
    Seen last;
    for (const Seen& s : l.seen) {
      if (s.from_a && (s.payload > 0 || (s.flags & tcp_flag::fin) != 0)) last = s;
    }
    const auto next_seq = static_cast<std::uint32_t>(last.seq + last.payload + ((last.flags & tcp_flag::fin) ? 1 : 0));
    switch (c.end) {
      case End::time_wait_runs_out:
        ASSERT_TRUE(l.run_until([&] { return l.b.state() == TcpState::time_wait; }, 5s));
        l.run_for(3s);
        break;
      case End::last_ack_acknowledged:
        ASSERT_TRUE(l.run_until([&] { return l.b.state() == TcpState::close_wait; }, 5s));
        l.b.close();
        ASSERT_TRUE(l.run_until([&] { return l.b.state() == TcpState::closed; }, 5s));
        break;
      case End::reset_in_time_wait:
        ASSERT_TRUE(l.run_until([&] { return l.b.state() == TcpState::time_wait; }, 5s));
        l.deliver(true, forged(tcp_flag::rst, next_seq, 0));
        break;
      case End::reset_before_fin:
        ASSERT_EQ(l.b.state(), TcpState::established);
        l.deliver(true, forged(tcp_flag::rst, next_seq, 0));
        break;
    }
    ASSERT_EQ(l.b.state(), TcpState::closed);
    EXPECT_EQ(l.b.recv_queue(), c.readable);
    EXPECT_EQ(l.b.poll_at(l.now), std::nullopt);
    testing::PatternStream reader;
    reader.receive_from(l.b);
    EXPECT_EQ(reader.received, c.readable);
    EXPECT_FALSE(reader.corrupt);
    EXPECT_EQ(l.b.recv_queue(), 0u);
    EXPECT_EQ(l.b.peer_finished(), c.readable != 0);
  }
}

TEST(TcpSocket, ReassemblesOutOfOrderSegments) {
  struct Segment {
    std::uint32_t offset, length;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::size_t readable;  // in order at the end
  };
  std::vector<Segment> many_holes;  // 40 runs with gaps, then the gaps: runs past the 32nd are dropped
  for (std::uint32_t i = 0; i < 40; ++i) many_holes.push_back({100 + i * 200, 100});
  for (std::uint32_t i = 0; i < 40; ++i) many_holes.push_back({i * 200, 100});
  const Case cases[] = {
      {"in order", {{0, 100}, {100, 100}}, 200},
      {"two runs, then one segment over both", {{100, 100}, {300, 100}, {0, 300}}, 400},
      {"overlaps and duplicates", {{50, 100}, {50, 100}, {120, 100}, {0, 60}, {0, 220}}, 220},
      {"a gap stays", {{200, 100}, {0, 100}}, 100},
      {"past 32 holes", many_holes, 100 + 32 * 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    establish(l);
    const Seen last_a = *std::find_if(l.seen.rbegin(), l.seen.rend(), [](const Seen& s) { return s.from_a; });
    const Seen last_b = *std::find_if(l.seen.rbegin(), l.seen.rend(), [](const Seen& s) { return !s.from_a; });
    const std::uint32_t base = last_a.seq + static_cast<std::uint32_t>(last_a.payload);
    for (const Segment& seg : c.segments) {
      Bytes data(seg.length);
      for (std::uint32_t i = 0; i < seg.length; ++i) data[i] = stream_byte(seg.offset + i);
      l.deliver(true, forged(tcp_flag::ack, base + seg.offset, last_b.seq + static_cast<std::uint32_t>(last_b.payload),
                             data));
    }
    EXPECT_EQ(l.b.recv_queue(), c.readable);
    Bytes got(c.readable + 10);
    EXPECT_EQ(l.b.recv(got), c.readable);
    for (std::size_t i = 0; i < c.readable; ++i) ASSERT_EQ(got[i], stream_byte(i)) << i;
  }
}

TEST(TcpSocket, ResetNeedsTheExactSequence) {
  struct Case {
    const char* name;
    std::int64_t offset;  // from b's rcv_nxt
    bool resets;
    bool challenged;
  };
  for (const Case& c : {Case{"exact", 0, true, false}, Case{"in window", 1000, false, true},
                        Case{"outside window", 1 << 22, false, false}}) {
    SCOPED_TRACE(c.name);
    Link l;
    establish(l);
    ASSERT_TRUE(l.a.send(Bytes(10, 1)).has_value());
    l.run_for(1s);
    const Seen last = *std::find_if(l.seen.rbegin(), l.seen.rend(), [](const Seen& s) { return s.from_a; });
    const std::size_t before = l.count(false, [](const Seen&) { return true; });
    l.deliver(true, forged(tcp_flag::rst, static_cast<std::uint32_t>(last.seq + last.payload + c.offset), 0));
    EXPECT_EQ(l.b.state() == TcpState::closed, c.resets);
    l.pump();
    EXPECT_EQ(l.count(false, [](const Seen&) { return true; }) - before, c.challenged ? 1u : 0u);
  }
}

TEST(TcpSocket, SynToDeadPeerBacksOffAndGivesUp) {
  Link l;
  l.cut = true;
  ASSERT_TRUE(l.a.connect(endpoint(false, 1, 40000), endpoint(false, 2, 443), 1).has_value());
  l.run_until([&] { return l.a.state() == TcpState::closed; }, 600s);
  EXPECT_EQ(l.a.state(), TcpState::closed);
  std::vector<Instant> syns;
  for (const Seen& s : l.seen) {
    if (s.flags & tcp_flag::syn) syns.push_back(s.at);
  }
  ASSERT_EQ(syns.size(), 7u);  // the SYN and six retries
  for (std::size_t i = 1; i < syns.size(); ++i) EXPECT_EQ(syns[i] - syns[i - 1], std::chrono::seconds(1 << (i - 1)));
  EXPECT_EQ(l.count(true, [](const Seen& s) { return (s.flags & tcp_flag::rst) != 0; }), 0u);
  EXPECT_EQ(l.a.poll_at(l.now), std::nullopt);
}

TEST(TcpSocket, ZeroWindowPersistsThenReopens) {
  Link l;
  establish(l);
  Transfer t;
  t.total = 3 << 20;
  t.consume = false;  // the receiver reads nothing for a while: its 1 MiB fills
  l.app = [&](Link&) { t.run(l.a, l.b); };
  l.run_for(30s);
  EXPECT_GE(l.b.recv_queue(), (1u << 20) - 1500);
  const Seen& last_b = *std::find_if(l.seen.rbegin(), l.seen.rend(), [](const Seen& s) { return !s.from_a; });
  EXPECT_EQ(last_b.window, 0);
  // Probes went out, backing off: a handful in 30 s, not a stream.
  const auto probes = l.count(true, [&](const Seen& s) { return s.payload == 0 && s.at > Instant(1000s) + 1s; });
  EXPECT_GE(probes, 5u);
  EXPECT_LE(probes, 9u);
  t.consume = true;
  // Reading opens the window: b's update brings a's data back at once,
  // not at the next (backed-off) probe.
  const Instant reopened = l.now;
  const std::size_t before = l.seen.size();
  ASSERT_TRUE(l.run_until([&] { return l.b.peer_finished(); }, 120s));
  const auto resumed = std::find_if(l.seen.begin() + static_cast<std::ptrdiff_t>(before), l.seen.end(),
                                    [](const Seen& s) { return s.from_a && s.payload > 0; });
  ASSERT_NE(resumed, l.seen.end());
  EXPECT_LE(resumed->at - reopened, 50ms);
  EXPECT_EQ(t.received, t.total);
  EXPECT_FALSE(t.corrupt);
}

TEST(TcpSocket, TimeoutGivesUpOnUnacknowledgedData) {
  Link l;
  establish(l);
  l.a.set_timeout(5s);
  EXPECT_EQ(l.a.timeout(), std::optional<Duration>(5s));
  l.run_for(20s);  // idle: no data outstanding, the timeout does not run
  EXPECT_EQ(l.a.state(), TcpState::established);
  l.cut = true;
  ASSERT_TRUE(l.a.send(Bytes(5000, 3)).has_value());
  const Instant sent = l.now;
  ASSERT_TRUE(l.run_until([&] { return l.a.state() == TcpState::closed; }, 60s));
  EXPECT_GE(l.now - sent, 5s);
  EXPECT_LE(l.now - sent, 5s + 1ms);
  EXPECT_EQ(l.count(true, [](const Seen& s) { return (s.flags & tcp_flag::rst) != 0; }), 1u);
  EXPECT_GT(l.a.stats().timeouts, 0u);
}

TEST(TcpSocket, KeepAliveProbesAnIdlePeerAndGivesUpOnADeadOne) {
  TcpConfig config;
  config.keep_alive = 10s;
  Link l(config);
  establish(l);
  l.run_for(35s);
  EXPECT_EQ(l.a.state(), TcpState::established);
  const auto probes = l.count(true, [](const Seen& s) { return s.payload == 0 && s.at > Instant(1000s) + 5s; });
  EXPECT_EQ(probes, 3u);
  l.cut = true;
  l.run_for(200s);
  EXPECT_EQ(l.a.state(), TcpState::closed);
}

TEST(TcpSocket, AcksInOrderDataAfterTheConfiguredDelay) {
  for (const Duration ack_delay : {Duration(40ms), Duration(10ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(ack_delay).count());
    TcpConfig server;
    server.ack_delay = ack_delay;
    Link l({}, server);
    establish(l);
    const std::size_t before = l.seen.size();
    ASSERT_EQ(l.a.send(Bytes(100, 7)), 100u);
    ASSERT_TRUE(l.run_until([&] { return l.a.send_queue() == 0; }, 5s));
    const auto data = std::find_if(l.seen.begin() + static_cast<std::ptrdiff_t>(before), l.seen.end(),
                                   [](const Seen& s) { return s.from_a && s.payload > 0; });
    ASSERT_NE(data, l.seen.end());
    const auto ack = std::find_if(data, l.seen.end(), [](const Seen& s) { return !s.from_a; });
    ASSERT_NE(ack, l.seen.end());
    // The data took the link's delay (and its serialisation) to arrive.
    EXPECT_GE(ack->at - data->at, l.delay + ack_delay);
    EXPECT_LT(ack->at - data->at, l.delay + ack_delay + 1ms);
  }
}

TEST(TcpSocket, BuffersTakeStorageWithTheirFirstByte) {
  TcpRing ring(4096);
  EXPECT_FALSE(ring.allocated());
  EXPECT_TRUE(ring.front().empty());
  EXPECT_EQ(ring.push({}), 0u);
  EXPECT_FALSE(ring.allocated());
  const Bytes three{1, 2, 3};
  EXPECT_EQ(ring.push(three), 3u);
  EXPECT_TRUE(ring.allocated());
  EXPECT_EQ(Bytes(ring.front().begin(), ring.front().end()), three);
}

TEST(TcpSocket, CallsOutOfState) {
  TcpSocket s;
  EXPECT_EQ(tcp_state_name(s.state()), "CLOSED");
  EXPECT_EQ(s.send(Bytes(3)).error(), SocketError::invalid_state);
  EXPECT_EQ(s.connect(endpoint(false, 1, 0), endpoint(false, 2, 80), 1).error(), SocketError::unaddressable);
  EXPECT_EQ(s.connect(endpoint(false, 1, 1), endpoint(true, 2, 80), 1).error(), SocketError::unaddressable);
  EXPECT_EQ(s.connect(IpEndpoint{.address = {}, .port = 5}, endpoint(false, 2, 80), 1).error(),
            SocketError::unaddressable);
  ASSERT_TRUE(s.listen(endpoint(false, 1, 80), 1).has_value());
  EXPECT_EQ(s.connect(endpoint(false, 1, 1), endpoint(false, 2, 80), 1).error(), SocketError::invalid_state);
  s.close();
  EXPECT_EQ(s.state(), TcpState::closed);
  Bytes out(1500);
  EXPECT_EQ(s.dispatch(Instant(1s), out, 1500), std::nullopt);
  EXPECT_EQ(s.poll_at(Instant(1s)), std::nullopt);
}

}  // namespace
}  // namespace vexo::engine::netstack
