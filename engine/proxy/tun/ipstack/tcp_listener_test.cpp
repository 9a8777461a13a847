// The listener driven through its two queues: the applications' side is
// the engine's own TCP sockets (or hand-built segments) whose packets go
// into the intake, and whatever the listener puts on its output goes back
// to them. The streams are used as the dispatcher would, on the test's
// io_context or on another thread's.

#include "engine/proxy/tun/ipstack/tcp_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/tcp_socket.hpp"
#include "engine/netstack/tcp_stream_test_support.hpp"
#include "engine/proxy/tun/ipstack/ring_buffer.hpp"

namespace vexo::engine::proxy::tun::ipstack {
namespace {

namespace asio = boost::asio;
namespace ns = netstack;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ns::IpEndpoint;
using ns::testing::PatternStream;
using ns::testing::stream_byte;

IpEndpoint ep4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {ns::IpAddress::from_v4({a, b, c, d}), port};
}
IpEndpoint ep6(std::uint8_t last, std::uint16_t port) {
  return {ns::IpAddress::from_v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}), port};
}
const IpEndpoint kApp4 = ep4(198, 18, 0, 1, 40000);
const IpEndpoint kRemote4 = ep4(93, 184, 216, 34, 443);

// Turns a netstack endpoint into the address type a TcpStream reports, so tests can compare
// source() and destination() directly.
session::SocketAddr to_session(const IpEndpoint& e) {
  if (!e.address.v6) return {asio::ip::address_v4(e.address.v4_bytes()), e.port};
  return {asio::ip::address_v6(e.address.v6_bytes()), e.port};
}

// Builds a whole IP packet around one TCP segment. The source address alone picks the IP version,
// so both endpoints must be of the same family. A failed build marks the test as failed and yields
// an empty packet.
Packet segment(const IpEndpoint& src, const IpEndpoint& dst, std::uint8_t flags, std::uint32_t seq,
               std::uint32_t ack = 0, const Bytes& payload = {}) {
  // Room for headers and payload together; the builder returns the part it used, and only that is
  // copied into the packet.
  Bytes buf(2000);
  ns::TcpParams tcp;
  tcp.source_port = src.port;
  tcp.destination_port = dst.port;
  tcp.sequence = seq;
  tcp.acknowledgment = ack;
  tcp.flags = flags;
  tcp.window = 65535;
  std::optional<ns::MutableBytes> built;
  if (src.address.v6) {
    built = ns::build_tcp(buf, ns::Ipv6Params{src.address.v6_bytes(), dst.address.v6_bytes()}, tcp, payload);
  } else {
    built = ns::build_tcp(buf, ns::Ipv4Params{src.address.v4_bytes(), dst.address.v4_bytes()}, tcp, payload);
  }
  EXPECT_TRUE(built);
  return built ? Packet(built->begin(), built->end()) : Packet{};
}

// The same segment with its TCP checksum off by one.
Packet corrupted(Packet p) {
  // The packet size less the IP payload size is where the TCP header starts, and its checksum sits
  // 16 bytes further on. With a 20-byte IPv4 header that is byte 36. The IPv4 header checksum does
  // not cover it, so the packet still parses as IP and only TCP verification can refuse it.
  const auto ip = ns::parse_ip(p);
  EXPECT_TRUE(ip);
  if (ip) p[p.size() - ip->payload.size() + 16] ^= 1;
  return p;
}

// What the tests look at in a packet from the listener. A packet that is not TCP keeps the
// defaults, so its zero flags match no check for SYN-ACK or RST.
struct Seen {
  bool tcp = false;
  IpEndpoint source;
  IpEndpoint destination;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
};

Seen look(const Packet& p) {
  Seen s;
  const auto ip = ns::parse_ip(p);
  if (!ip) return s;
  const auto tcp = ns::parse_tcp(ip->payload);
  // The payload is parsed as TCP before the protocol is known, so the result counts only when the
  // IP header says TCP too.
  if (ip->transport() != ns::Transport::tcp || !tcp) return s;
  return {true,
          {ns::IpAddress::from_bytes(ip->source), tcp->source_port},
          {ns::IpAddress::from_bytes(ip->destination), tcp->destination_port},
          tcp->flags,
          tcp->sequence};
}

// The constructor of Rig spawns these two coroutines and they work on its members, so they are
// declared ahead of it and defined after it.
struct Rig;
asio::awaitable<void> collect(Rig* rig);
asio::awaitable<void> accept_all(Rig* rig);

// Holds the listener, its queues and the client sockets on one io_context that runs only inside
// settle(). Between calls nothing of the listener moves, so a test can inspect state or push
// several packets before any is handled. The listener's initializer uses io, intake and output, so
// those members must stay declared before it.
struct Rig {
  explicit Rig(TcpListenerOptions options = {})
      : client_mtu(options.mtu), listener(std::make_unique<TcpListener>(io.get_executor(), intake, output, options)) {
    // Spawning only queues the coroutines; they first touch the rig when settle() runs the
    // context, after construction is complete.
    asio::co_spawn(io, collect(this), asio::detached);
    asio::co_spawn(io, accept_all(this), asio::detached);
  }
  // Streams go first, then the listener. The final settle() lets woken coroutines run while the
  // members they reach through their raw pointer still exist. It does not call step(), so client
  // sockets a test declared after the rig, already destroyed by now, are not touched.
  ~Rig() {
    streams.clear();
    listener.reset();
    intake->close();
    settle();
  }

  // Runs the context for at most 1 ms a round, since pending waits and timers could otherwise keep
  // it running. restart() is needed because a context that ran out of work stays stopped, and
  // later runs would return at once.
  void settle(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      io.restart();
      io.run_for(1ms);
    }
  }
  void send(Packet p) { ASSERT_TRUE(intake->try_push(p)); }

  // One round: the listener runs, its packets reach the client sockets,
  // theirs reach the listener.
  void step() {
    settle(1);
    const auto now = ns::Clock::now();
    // Each packet goes to the first client that accepts it. The others, such as answers to
    // hand-built segments, are discarded here but stay in `seen`.
    while (!out.empty()) {
      Packet p = std::move(out.front());
      out.pop_front();
      const auto ip = ns::parse_ip(p);
      if (!ip) continue;
      const auto tcp = ns::parse_tcp(ip->payload);
      if (!tcp || ip->transport() != ns::Transport::tcp) continue;
      for (auto* c : clients) {
        if (c->accepts(*ip, *tcp)) {
          c->process(now, *ip, *tcp);
          break;
        }
      }
    }
    Bytes buf(client_mtu);
    for (auto* c : clients) {
      // Drains each client until it has nothing to send. These packets only wait in the intake:
      // the listener handles them in the next settle().
      while (const auto n = c->dispatch(now, buf, buf.size())) {
        largest_sent_in = std::max(largest_sent_in, *n);
        send(Packet(buf.begin(), buf.begin() + *n));
      }
    }
  }
  // Checks the condition before each step, so one that already holds costs no round. Callers also
  // use the condition to do work every round, such as sending a pattern or consuming data. The
  // limit is wall-clock time; false means it ran out.
  bool run_until(const std::function<bool()>& done, ns::Duration limit = 10s) {
    const auto deadline = ns::Clock::now() + limit;
    while (!done()) {
      if (ns::Clock::now() > deadline) return false;
      step();
    }
    return true;
  }

  // A client socket that connects from `from` to `to`, established.
  void connect(ns::TcpSocket& client, const IpEndpoint& from, const IpEndpoint& to) {
    // Keeps a plain pointer: the socket must outlive every later step() or be taken off the list
    // first.
    clients.push_back(&client);
    ASSERT_TRUE(client.connect(from, to, 1000).has_value());
    // Nothing runs between this count and the wait below, so one more stream than now must come
    // from this connection. The client's state and the accepted stream are both awaited, as either
    // may come first.
    const std::size_t before = streams.size();
    ASSERT_TRUE(run_until([&] { return client.state() == ns::TcpState::established && streams.size() > before; }));
  }

  // Parses everything sent since the rig was made, so a count covers the whole test and not just
  // the last step.
  std::size_t count(const std::function<bool(const Seen&)>& f) const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Packet& p) { return f(look(p)); }));
  }

  // Sizes are of whole IP packets, headers included, so they compare directly with an MTU.
  std::size_t largest_seen() const {
    std::size_t n = 0;
    for (const Packet& p : seen) n = std::max(n, p.size());
    return n;
  }

  // The clients' device: as large as the listener's.
  std::size_t client_mtu;
  std::size_t largest_sent_in = 0;
  asio::io_context io;
  // Large enough for the flood test to push 10,000 requests before the context runs once; send()
  // asserts that the push succeeded.
  PacketQueuePtr intake = std::make_shared<PacketQueue>(io.get_executor(), 1 << 20);
  PacketQueuePtr output = std::make_shared<PacketQueue>(io.get_executor(), kOutputQueueCapacity);
  std::unique_ptr<TcpListener> listener;
  std::deque<Packet> out;    // from the listener, not yet given to the clients
  std::vector<Packet> seen;  // everything the listener sent
  std::deque<std::unique_ptr<TcpStream>> streams;
  bool accept_ended = false;
  std::vector<ns::TcpSocket*> clients;
};

asio::awaitable<void> collect(Rig* rig) {
  // The coroutine shares ownership of the queue, so the queue lives as long as the loop that waits
  // on it.
  const auto output = rig->output;
  for (;;) {
    auto p = co_await output->pop();
    if (!p) co_return;
    // The copy for `seen` must come before the move into `out`, which leaves the packet empty.
    rig->seen.push_back(*p);
    rig->out.push_back(std::move(*p));
  }
}

asio::awaitable<void> accept_all(Rig* rig) {
  for (;;) {
    auto op = rig->listener->accept();
    auto s = co_await std::move(op);
    // A null stream is the end of accepting. After it the loop must not go back to rig->listener,
    // which may already be destroyed.
    if (!s) break;
    rig->streams.push_back(std::move(s));
  }
  rig->accept_ended = true;
}

// One stream call on `ex`, its result kept for the test to look at.
template <typename T>
struct Call {
  // Empty until the call finishes. It is written before `done` is set, so whoever sees `done` true
  // may read it.
  std::optional<stream::IoResult<T>> result;
  std::atomic<bool> done{false};
};

template <typename T>
asio::awaitable<void> finish(asio::awaitable<stream::IoResult<T>> op, Call<T>* call) {
  call->result = co_await std::move(op);
  call->done.store(true);
}

// The operation begins only when `io` next runs, and calls started on one context begin in the
// order of the start() calls. The Call and the buffers behind the operation must live until it
// finishes.
template <typename T>
void start(asio::io_context& io, asio::awaitable<stream::IoResult<T>> op, Call<T>& call) {
  asio::co_spawn(io, finish(std::move(op), &call), asio::detached);
}

asio::awaitable<stream::IoResult<std::size_t>> write_some(TcpStream* s, std::span<const std::uint8_t> data) {
  // The slice array lives in this coroutine's frame, so it stays valid while the write is
  // suspended.
  const std::array<stream::ConstBytes, 1> slices{data};
  auto op = s->write_vectored(slices);
  co_return co_await std::move(op);
}

// A call still pending gives "no error" just like one that succeeded, so a match with an error
// message also proves that the call finished.
std::string error_text(const std::optional<stream::IoResult<void>>& r) {
  return r && !*r ? r->error().message() : std::string("no error");
}

TEST(TcpListener, HandshakeToAnyAddressHandsOutAStreamWithTheTwoAddresses) {
  for (const auto& [app, remote] : {std::pair{kApp4, kRemote4}, std::pair{ep6(1, 50000), ep6(7, 80)}}) {
    SCOPED_TRACE(ns::to_string(remote));
    Rig rig;
    ns::TcpSocket client;
    rig.connect(client, app, remote);
    ASSERT_EQ(rig.streams.size(), 1u);
    EXPECT_EQ(rig.streams[0]->source(), to_session(app));
    EXPECT_EQ(rig.streams[0]->destination(), to_session(remote));
    // The SYN-ACK came from the address the application asked for.
    EXPECT_EQ(rig.count([&](const Seen& s) {
      return s.flags == (ns::tcp_flag::syn | ns::tcp_flag::ack) && s.source == remote && s.destination == app;
    }),
              1u);
  }
}

// The relay's side on another thread: takes `expect` bytes, answers
// `answer` bytes, shuts down, then waits for the client's end.
asio::awaitable<void> relay(TcpStream* s, std::uint64_t expect, std::uint64_t answer, std::atomic<int>* verdict) {
  Bytes buf(20000);
  std::uint64_t got = 0;
  bool good = true;
  while (good && got < expect) {
    auto op = s->read_some(buf);
    auto n = co_await std::move(op);
    // A read of 0 here means the stream ended before `expect` bytes arrived, which counts as a
    // failure. The bytes are checked by their offset in the whole stream, so loss, repetition or
    // reordering shows up however the reads are cut.
    good = n && *n > 0;
    for (std::size_t i = 0; good && i < *n; ++i) good = buf[i] == stream_byte(got + i, 1);
    if (good) got += *n;
  }
  for (std::uint64_t sent = 0; good && sent < answer;) {
    const std::size_t n = std::min<std::uint64_t>(buf.size(), answer - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = stream_byte(sent + i, 2);
    auto op = s->write(std::span<const std::uint8_t>(buf.data(), n));
    good = (co_await std::move(op)).has_value();
    sent += n;
  }
  if (good) {
    auto op = s->shutdown();
    good = (co_await std::move(op)).has_value();
  }
  if (good) {
    // After its own shutdown the relay expects a clean end: this read must return 0, which the
    // client brings about by closing once it has seen the relay's FIN.
    auto op = s->read_some(buf);
    auto n = co_await std::move(op);
    good = n && *n == 0;
  }
  // 0 means still running, 1 success and 2 failure. It is stored once, at the very end, so the
  // test's loop stops on either outcome.
  verdict->store(good ? 1 : 2);
}

// At the device's MTU both ways: the clients send segments as large as the
// MSS the listener offers, and the listener's own fill its MTU.
TEST(TcpListener, CarriesDataBothWaysWithTheStreamOnAnotherThread) {
  for (const std::size_t mtu : {std::size_t{1500}, std::size_t{9000}, std::size_t{65535}}) {
    SCOPED_TRACE(mtu);
    TcpListenerOptions options;
    options.mtu = mtu;
    Rig rig(options);
    ns::TcpSocket client;
    rig.connect(client, kApp4, kRemote4);
    ASSERT_EQ(rig.streams.size(), 1u);

    asio::io_context relay_io;
    // Keeps run() from returning on the other thread before the relay is spawned.
    auto work = asio::make_work_guard(relay_io);
    std::thread relay_thread([&] { relay_io.run(); });
    std::atomic<int> verdict{0};
    // 3 MiB up and 2 MiB down are six and four times a 512 KiB ring, so neither direction fits in
    // its ring at once and the data must keep flowing through it.
    constexpr std::uint64_t kUp = 3 << 20;
    constexpr std::uint64_t kDown = 2 << 20;
    asio::co_spawn(relay_io, relay(rig.streams[0].get(), kUp, kDown, &verdict), asio::detached);

    PatternStream pattern;
    pattern.total = kUp;
    pattern.send_seed = 1;
    pattern.recv_seed = 2;
    const bool finished = rig.run_until(
        [&] {
          pattern.send_to(client);
          pattern.receive_from(client);
          // The client closes only after the relay's FIN, so the answer is complete by then and
          // the relay's last read gets its 0.
          if (client.peer_finished() && client.state() == ns::TcpState::close_wait) client.close();
          return verdict.load() != 0;
        },
        30s);
    work.reset();
    relay_thread.join();
    // The stream's wait points hold timers of relay_io: it goes first.
    rig.streams.clear();
    // This check can leave the test, so it comes after the join: destroying a thread that is still
    // joinable would terminate the program.
    ASSERT_TRUE(finished);
    EXPECT_EQ(verdict.load(), 1);
    EXPECT_EQ(pattern.received, kDown);
    EXPECT_FALSE(pattern.corrupt);
    EXPECT_LE(rig.largest_seen(), mtu);
    EXPECT_LE(rig.largest_sent_in, mtu);
    // Less the options' room: timestamps may take some of every segment.
    EXPECT_GT(rig.largest_seen(), mtu - 100);
    EXPECT_GT(rig.largest_sent_in, mtu - 100);
  }
}

// A stream whose receive ring is full while its socket holds more: its
// reads alone, with no segment from the client, bring the rest on.
TEST(TcpListener, ReadsFromAFullRingBringOnWhatTheSocketHolds) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  ASSERT_EQ(rig.streams.size(), 1u);
  TcpStream& stream = *rig.streams[0];
  constexpr std::size_t kRing = RingBuffer::kCapacity - 1;
  PatternStream pattern;
  // Twice the capacity, 1 MiB: enough to fill the stream's ring and leave plenty for the
  // listener's socket behind it.
  pattern.total = 2 * RingBuffer::kCapacity;
  pattern.send_seed = 3;
  // The ring filled and well over 100 KB more reached the listener's socket.
  ASSERT_TRUE(rig.run_until([&] {
    pattern.send_to(client);
    return stream.buffered_bytes() == kRing && pattern.sent - client.send_queue() > kRing + 100'000;
  }));

  // What the listener's timers do meanwhile, done (a delayed ACK).
  for (int i = 0; i < 5; ++i) rig.settle(20);
  ASSERT_EQ(stream.buffered_bytes(), kRing);

  std::uint64_t got = 0;
  bool good = true;
  // The closure must stay a named local: the coroutine reaches its captures through it, and a
  // temporary would be gone before the first resume.
  const auto read_ring = [&]() -> asio::awaitable<void> {
    Bytes buf(64 * 1024);
    // Stops when the ring is empty rather than waiting for more, so what counts as moved is only
    // what the listener supplied during these reads.
    while (good && stream.buffered_bytes() > 0) {
      auto op = stream.read_some(buf);
      auto n = co_await std::move(op);
      good = n && *n > 0;
      for (std::size_t i = 0; good && i < *n; ++i) good = buf[i] == stream_byte(got + i, 3);
      if (good) got += *n;
    }
  };
  asio::co_spawn(rig.io, read_ring(), asio::detached);
  // Only settle(), not step(): the client is not driven, so no new segment can be what wakes the
  // listener.
  rig.settle();
  ASSERT_TRUE(good);
  EXPECT_GE(got, kRing);
  // The listener was woken by the reads and moved more into the ring.
  EXPECT_GT(got + stream.buffered_bytes(), kRing + 100'000);
}

TEST(TcpListener, ConnectionRequestsAndOtherSegments) {
  const IpEndpoint app2 = ep4(198, 18, 0, 1, 40001);
  // A stream is handed out for a SYN before the handshake completes, so streams and SYN-ACKs are
  // counted apart. A repeated SYN reaches the same socket, which answers again: 1 stream, 2
  // SYN-ACKs. The corrupted SYN still yields a stream but no answer, so with the good one that
  // makes 2 streams and 1 SYN-ACK. Segments that belong to no connection get a reset.
  const struct Case {
    const char* name;
    std::vector<Packet> packets;
    bool reset_first = false;
    std::size_t streams;
    std::size_t syn_acks;
    bool reset_out;
  } cases[] = {
      {"one SYN", {segment(kApp4, kRemote4, ns::tcp_flag::syn, 1)}, false, 1, 1, false},
      {"a retransmitted SYN",
       {segment(kApp4, kRemote4, ns::tcp_flag::syn, 1), segment(kApp4, kRemote4, ns::tcp_flag::syn, 1)},
       false,
       1,
       2,
       false},
      {"two pairs to one destination",
       {segment(kApp4, kRemote4, ns::tcp_flag::syn, 1), segment(app2, kRemote4, ns::tcp_flag::syn, 1)},
       false,
       2,
       2,
       false},
      {"a SYN-ACK", {segment(kApp4, kRemote4, ns::tcp_flag::syn | ns::tcp_flag::ack, 1, 5)}, false, 0, 0, true},
      {"a plain ACK", {segment(kApp4, kRemote4, ns::tcp_flag::ack, 1, 5)}, false, 0, 0, true},
      {"a SYN after reset", {segment(kApp4, kRemote4, ns::tcp_flag::syn, 1)}, true, 0, 0, true},
      // The first never reaches the socket made for it: the second is a
      // new request, not a retransmission to nowhere.
      {"a SYN with a bad checksum, then a good one",
       {corrupted(segment(kApp4, kRemote4, ns::tcp_flag::syn, 1)), segment(kApp4, kRemote4, ns::tcp_flag::syn, 1)},
       false,
       2,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.reset_first) rig.listener->reset();
    for (const auto& p : c.packets) {
      rig.send(p);
      // Lets the listener take each packet before the next one arrives, so a pair of them is not
      // just one batch.
      rig.settle();
    }
    // Extra time for late packets, so that an expected count of 0 means something.
    rig.settle(20);
    EXPECT_EQ(rig.streams.size(), c.streams);
    EXPECT_EQ(rig.count([](const Seen& s) { return s.flags == (ns::tcp_flag::syn | ns::tcp_flag::ack); }), c.syn_acks);
    EXPECT_EQ(rig.count([](const Seen& s) { return (s.flags & ns::tcp_flag::rst) != 0; }) > 0, c.reset_out);
  }
}

TEST(TcpListener, TheSamePairAfterAFinishedConnectionIsANewOne) {
  Rig rig;
  ns::TcpSocket first;
  rig.connect(first, kApp4, kRemote4);
  first.abort();
  Bytes buf(10);
  Call<std::size_t> end;
  // The read returning 0 shows that the listener has processed the client's reset; only then is
  // the pair used again.
  start(rig.io, rig.streams[0]->read_some(buf), end);
  ASSERT_TRUE(rig.run_until([&] { return end.done.load(); }));
  // The first star opens the optional, the second the IoResult inside it.
  EXPECT_EQ(**end.result, 0u);
  // The aborted socket has the same address pair, and step() hands a packet to the first client
  // that accepts it, so it is taken off the list.
  rig.clients.clear();
  ns::TcpSocket second;
  // This comes well within the default 60 s of SYN memory, so it passes only if the finished
  // connection's entry no longer counts as a retransmission.
  rig.connect(second, kApp4, kRemote4);
  EXPECT_EQ(rig.streams.size(), 2u);
}

TEST(TcpListener, PendingRequestsAreCappedUntilThePurge) {
  TcpListenerOptions options;
  options.max_pending_syns = 64;
  options.syn_memory = 500ms;
  Rig rig(options);
  // Spreads the index over the last two address bytes to give each request its own source: 64
  // becomes 0 and 64, 300 becomes 1 and 44.
  auto source = [](std::uint32_t i) {
    return ep4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 40000);
  };
  // The bound is inclusive: 65 requests, numbered 0 to 64, for a table of 64, so the last one is
  // the one dropped.
  for (std::uint32_t i = 0; i <= options.max_pending_syns; ++i)
    rig.send(segment(source(i), kRemote4, ns::tcp_flag::syn, 1));
  ASSERT_TRUE(rig.run_until([&] { return rig.streams.size() >= options.max_pending_syns; }));
  rig.settle(20);
  EXPECT_EQ(rig.streams.size(), options.max_pending_syns);
  const IpEndpoint last = source(static_cast<std::uint32_t>(options.max_pending_syns));
  // Dropped silently: neither an answer nor a reset.
  EXPECT_EQ(rig.count([&](const Seen& s) { return s.destination == last; }), 0u);

  // Twice the memory time, 1 s here, makes the entries old enough and the next purge due.
  std::this_thread::sleep_for(options.syn_memory * 2);
  // The purge happens as a batch is handled, so this SYN brings it on and must itself get through:
  // it is hand-built and nobody sends it again.
  rig.send(segment(last, kRemote4, ns::tcp_flag::syn, 1));
  ASSERT_TRUE(rig.run_until([&] { return rig.streams.size() > options.max_pending_syns; }));
  EXPECT_EQ(rig.streams.back()->source(), to_session(last));
}

// Buffer memory is taken as data arrives, not per connection: a flood of
// requests that fills the pending table holds none, and the one
// connection that gets data holds its socket's 512 KiB receive buffer and
// its stream's ring of as much, nothing more.
TEST(TcpListener, ASynFloodTakesNoBufferMemory) {
  Rig rig;
  // The counter is static and shared by all rings, so the test compares differences from this
  // value.
  const std::size_t before = ns::RingStorage::bytes_in_use();
  // Equal to the default max_pending_syns, so the flood fills the table exactly.
  constexpr std::uint32_t kFlood = 10'000;
  auto source = [](std::uint32_t i) {
    return ep4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 40000);
  };
  for (std::uint32_t i = 0; i < kFlood; ++i) rig.send(segment(source(i), kRemote4, ns::tcp_flag::syn, 1));
  ASSERT_TRUE(rig.run_until([&] { return rig.streams.size() >= kFlood; }, 60s));
  // The table is full: one more new request is dropped.
  rig.send(segment(source(kFlood), kRemote4, ns::tcp_flag::syn, 1));
  rig.settle(20);
  EXPECT_EQ(rig.streams.size(), kFlood);
  EXPECT_EQ(rig.count([&](const Seen& s) { return s.destination == source(kFlood); }), 0u);
  EXPECT_EQ(ns::RingStorage::bytes_in_use(), before);

  // The listener chooses its own sequence number, so it is read from the SYN-ACK sent to this
  // source.
  const auto syn_ack = std::find_if(rig.seen.begin(), rig.seen.end(),
                                    [&](const Packet& p) { return look(p).destination == source(0); });
  ASSERT_NE(syn_ack, rig.seen.end());
  const auto stream = std::find_if(rig.streams.begin(), rig.streams.end(),
                                   [&](const auto& s) { return s->source() == to_session(source(0)); });
  ASSERT_NE(stream, rig.streams.end());
  // One segment both completes the handshake and carries data. Its sequence is 2 because the SYN
  // used 1, and it acknowledges the SYN-ACK's sequence plus one.
  rig.send(
      segment(source(0), kRemote4, ns::tcp_flag::ack | ns::tcp_flag::psh, 2, look(*syn_ack).seq + 1, Bytes(100, 7)));
  ASSERT_TRUE(rig.run_until([&] { return (*stream)->buffered_bytes() == 100; }));
  // Just 100 bytes cost two full buffers, 1 MiB in all: memory is taken whole at the first byte
  // rather than grown.
  EXPECT_EQ(ns::RingStorage::bytes_in_use() - before, 2 * RingBuffer::kCapacity);
}

TEST(TcpListener, AnswersEchoRequestsToAnyAddress) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Rig rig;
    const IpEndpoint from = v6 ? ep6(1, 0) : kApp4;
    const IpEndpoint to = v6 ? ep6(9, 0) : kRemote4;
    Bytes buf(200);
    const Bytes data{1, 2, 3};
    const auto built = v6 ? ns::build_icmp_echo(buf, ns::Ipv6Params{from.address.v6_bytes(), to.address.v6_bytes()},
                                                ns::IcmpEchoParams{ns::kIcmpv6EchoRequest, 0, 7, 1}, data)
                          : ns::build_icmp_echo(buf, ns::Ipv4Params{from.address.v4_bytes(), to.address.v4_bytes()},
                                                ns::IcmpEchoParams{ns::kIcmpEchoRequest, 0, 7, 1}, data);
    ASSERT_TRUE(built);
    rig.send(Packet(built->begin(), built->end()));
    rig.settle(5);
    // Exactly one packet: the echo reply, with no error or duplicate beside it.
    ASSERT_EQ(rig.seen.size(), 1u);
    const auto ip = ns::parse_ip(rig.seen[0]);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(std::ranges::equal(ip->source, to.address.view()));
    EXPECT_TRUE(std::ranges::equal(ip->destination, from.address.view()));
    const auto echo = ns::parse_icmp_echo(ip->payload, v6);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, v6 ? ns::kIcmpv6EchoReply : ns::kIcmpEchoReply);
  }
}

TEST(RingBuffer, KeepsOneByteFreeAndWraps) {
  RingBuffer ring;
  // Constructing a ring takes no memory; the flood test relies on this.
  EXPECT_FALSE(ring.allocated());
  const Bytes big(RingBuffer::kCapacity, 9);
  EXPECT_EQ(ring.enqueue(big), RingBuffer::kCapacity - 1);
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.enqueue(Bytes{1}), 0u);

  RingBuffer small(16);
  Bytes out(16);
  EXPECT_EQ(small.enqueue(Bytes(12, 1)), 12u);
  EXPECT_EQ(small.dequeue(std::span(out).first(10)), 10u);
  // Free: 16 - 2 - 1 = 13; the copy wraps past the end.
  Bytes next(100);
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = static_cast<std::uint8_t>(i);
  // Twelve bytes went in before, so 4 of these fit before the end of the 16 and the other 9
  // continue from the start.
  EXPECT_EQ(small.enqueue(next), 13u);
  EXPECT_EQ(small.available(), 15u);
  EXPECT_EQ(small.dequeue(out), 15u);
  // The 2 bytes left from the first write come out ahead of the 13 new ones, so order holds across
  // the wrap.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Bytes(2, 1));
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 15), Bytes(next.begin(), next.begin() + 13));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(small.dequeue(out), 0u);
}

// A stream whose handshake the test completes by hand.
struct HalfOpen {
  // The stream is already handed out here although no ACK was sent. No client socket stands behind
  // it, so nothing completes the handshake until complete() does.
  explicit HalfOpen(Rig& r) : rig(r) {
    rig.send(segment(kApp4, kRemote4, ns::tcp_flag::syn, 100));
    rig.settle(5);
  }
  TcpStream& stream() { return *rig.streams.at(0); }
  void complete() {
    const auto syn_ack = std::find_if(rig.seen.begin(), rig.seen.end(), [](const Packet& p) {
      return look(p).flags == (ns::tcp_flag::syn | ns::tcp_flag::ack);
    });
    ASSERT_NE(syn_ack, rig.seen.end());
    // Sequence 101 follows the SYN's 100, and the acknowledgment is the listener's own sequence
    // plus one.
    rig.send(segment(kApp4, kRemote4, ns::tcp_flag::ack, 101, look(*syn_ack).seq + 1));
  }
  Rig& rig;
};

TEST(TcpListener, WritesFillTheSendRingDuringTheHandshakeThenWait) {
  Rig rig;
  HalfOpen half(rig);
  ASSERT_EQ(rig.streams.size(), 1u);
  TcpStream* s = &half.stream();
  // The ring holds its capacity less one byte, so 524,288 - 11 bytes leave room for exactly 10
  // more.
  const Bytes most(RingBuffer::kCapacity - 11, 1);
  const Bytes hundred(100, 2);
  Call<std::size_t> first, second, third;
  start(rig.io, write_some(s, most), first);
  rig.settle();
  ASSERT_TRUE(first.done);
  EXPECT_EQ(**first.result, most.size());
  // 10 bytes left free.
  start(rig.io, write_some(s, hundred), second);
  rig.settle();
  ASSERT_TRUE(second.done);
  EXPECT_EQ(**second.result, 10u);
  start(rig.io, write_some(s, hundred), third);
  rig.settle(10);
  // The ring is full and the socket cannot send before the handshake ends, so the write waits
  // rather than returning 0.
  EXPECT_FALSE(third.done);
  // The handshake ends: the ring drains into the socket and the write goes on.
  half.complete();
  rig.settle(10);
  ASSERT_TRUE(third.done);
  EXPECT_EQ(**third.result, 100u);
}

TEST(TcpListener, AWholeRingOfWriteTakesOneByteLess) {
  Rig rig;
  HalfOpen half(rig);
  const Bytes all(RingBuffer::kCapacity, 3);
  Call<std::size_t> write;
  start(rig.io, write_some(&half.stream(), all), write);
  rig.settle();
  ASSERT_TRUE(write.done);
  EXPECT_EQ(**write.result, RingBuffer::kCapacity - 1);
}

// What the client socket received, consumed.
std::size_t take_all(ns::TcpSocket& client) {
  std::size_t n = 0;
  for (auto run = client.peek_received(); !run.empty(); run = client.peek_received()) {
    n += run.size();
    client.consume_received(run.size());
  }
  return n;
}

TEST(TcpListener, ShutdownSendsTheFinAfterTheRingDrainedAndReadsGoOn) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  TcpStream* s = rig.streams[0].get();
  // Fits the 512 KiB ring, so the write is accepted whole and the shutdown that follows finds data
  // still to be sent.
  const Bytes data(300'000, 5);
  Call<void> write, shutdown, late;
  start(rig.io, s->write(data), write);
  start(rig.io, s->shutdown(), shutdown);
  std::size_t received = 0;
  ASSERT_TRUE(rig.run_until([&] {
    // Data is taken before the end is checked, with no step in between, so bytes that arrive
    // together with the FIN are counted.
    received += take_all(client);
    return client.peer_finished();
  }));
  EXPECT_EQ(received, data.size());
  ASSERT_TRUE(shutdown.done);
  EXPECT_TRUE(shutdown.result->has_value());
  start(rig.io, s->write(data), late);
  rig.settle();
  EXPECT_EQ(error_text(late.result), "TCP stream write half closed");
  // The client still sends; the stream still reads.
  ASSERT_EQ(client.send(Bytes{'h', 'i'}), 2u);
  Bytes buf(10);
  Call<std::size_t> read;
  start(rig.io, s->read_some(buf), read);
  ASSERT_TRUE(rig.run_until([&] { return read.done.load(); }));
  EXPECT_EQ(**read.result, 2u);
}

TEST(TcpListener, ADroppedStreamStillDeliversWhatItWroteThenTheFin) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  // Less than one ring, so the write can finish without the listener draining anything.
  const Bytes data(400'000, 6);
  // Written and dropped on another context while the listener's does not
  // run: not a byte has reached the socket when the stream goes.
  asio::io_context app_io;
  Call<void> write;
  start(app_io, rig.streams[0]->write(data), write);
  app_io.run();
  ASSERT_TRUE(write.done);
  ASSERT_TRUE(write.result->has_value());
  rig.streams.clear();
  std::size_t received = 0;
  ASSERT_TRUE(rig.run_until([&] {
    received += take_all(client);
    return client.peer_finished();
  }));
  EXPECT_EQ(received, data.size());
}

TEST(TcpListener, APeerResetEndsReadsAfterTheBufferedDataAndFailsWrites) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  TcpStream* s = rig.streams[0].get();
  ASSERT_EQ(client.send(Bytes{1, 2, 3, 4, 5}), 5u);
  ASSERT_TRUE(rig.run_until([&] { return s->buffered_bytes() == 5; }));
  client.abort();
  // step() runs the listener first and collects the client's reset afterwards, so the listener
  // sees the reset only in the settle() below.
  rig.step();
  rig.settle(5);
  Bytes buf(10);
  Call<std::size_t> first, second;
  start(rig.io, s->read_some(buf), first);
  rig.settle();
  EXPECT_EQ(**first.result, 5u);
  start(rig.io, s->read_some(buf), second);
  rig.settle();
  ASSERT_TRUE(second.done);
  EXPECT_EQ(**second.result, 0u);
  Call<void> write;
  start(rig.io, s->write(buf), write);
  rig.settle();
  EXPECT_EQ(error_text(write.result), "TCP stream write half closed");
}

TEST(TcpListener, ResetAbortsEveryConnection) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  Bytes buf(10);
  Call<std::size_t> read;
  start(rig.io, rig.streams[0]->read_some(buf), read);
  rig.listener->reset();
  // Waits for both ends: the client must learn of the reset from a packet, and the local read must
  // finish.
  ASSERT_TRUE(rig.run_until([&] { return client.state() == ns::TcpState::closed && read.done.load(); }));
  EXPECT_EQ(**read.result, 0u);
}

TEST(TcpListener, StreamsEndWhenTheListenerIsGone) {
  Rig rig;
  ns::TcpSocket client;
  rig.connect(client, kApp4, kRemote4);
  // Moved out of the rig so that the stream outlives the listener.
  auto stream = std::move(rig.streams[0]);
  rig.streams.clear();
  Bytes buf(10);
  Call<std::size_t> read;
  start(rig.io, stream->read_some(buf), read);
  rig.settle();
  EXPECT_FALSE(read.done);
  rig.listener.reset();
  rig.settle(5);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(**read.result, 0u);
  // accept() returned null, which it does only once every stream has been taken, and that is
  // already so here.
  EXPECT_TRUE(rig.accept_ended);
  // A write that would fit the ring: its bytes would never be sent.
  Call<void> write, flush, shutdown;
  start(rig.io, stream->write(buf), write);
  start(rig.io, stream->flush(), flush);
  start(rig.io, stream->shutdown(), shutdown);
  rig.settle();
  // This error differs from the "write half closed" of a finished connection, so callers can tell
  // that the whole listener is gone.
  EXPECT_EQ(error_text(write.result), "netstack iface closed");
  EXPECT_EQ(error_text(flush.result), "netstack iface closed");
  EXPECT_EQ(error_text(shutdown.result), "netstack iface closed");
}

}  // namespace
}  // namespace vexo::engine::proxy::tun::ipstack
