/*
 * Drives dispatch_datagram between fake ends: TestInbound plays the client side, TestRouter and
 * MapLookup answer the routing questions, and FakeOutbound notes connects and sent datagrams in an
 * OutboundLog. Most tests take a Fixture, adjust its context, start an association, push
 * datagrams, let the executor settle, and then compare the log, the router's seen list and the
 * handle's counters. In those tests time is a ManualUdpClock that moves only by advance(), so a
 * minute of silence costs no real waiting. The first test uses real loopback sockets, the Direct
 * outbound and the steady clock instead, and therefore polls with eventually(). Each test closes
 * its handles itself, since a dropped handle leaves the association running.
 */
#include "engine/app/dispatcher/udp_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <nlohmann/json.hpp>

#include "engine/app/dispatcher/udp_queue.hpp"
#include "engine/app/dispatcher/udp_test_support.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using stream::UdpPacket;
using session::IoResult;
using session::Session;
using session::SocketAddr;
using session::SocksAddr;
using udp_test::Bytes;

// Fatal checks inside coroutines (gtest's ASSERT_* return plainly).

using PacketChannel = UdpQueue<UdpPacket>;

// Lets every ready task run.
awaitable<void> settle(int turns = 500) {
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the handlers that are already ready, so one turn moves
  // the other tasks about one step. A datagram passes through several tasks, hence the many turns;
  // tests with hundreds of flows ask for 3000 or 5000. No clock is advanced here, so timeouts
  // cannot fire because of it.
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, use_awaitable);
}

// Waits (for real sockets) until `done` holds; fails the test after 5 s.
template <typename F>
awaitable<bool> eventually(F done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is checked before each 1 ms wait, so one that already holds returns without
  // sleeping.
  for (int i = 0; i < 5000 && !done(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(use_awaitable);
  }
  // Checked once more, so a condition that came true during the last wait still counts. The caller
  // has to test the result.
  co_return done();
}

// Opens on open(); every waiter wakes.
class Gate {
 public:
  // An expiry at the end of time means that the timer cannot fire by itself; a wait on it ends
  // through the cancel in open().
  explicit Gate(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // as_tuple turns the cancellation into a plain value instead of an exception. The loop then
  // tests the flag again, and a wait that starts after open() returns without touching the timer.
  awaitable<void> wait() {
    while (!open_) co_await timer_.async_wait(asio::as_tuple(use_awaitable));
  }
  void open() {
    // Set as well as cancelling, because cancel() wakes only the coroutines waiting at that
    // moment; later ones depend on the flag. A gate cannot be shut again, so a test that needs a
    // new stall makes a new one.
    open_ = true;
    timer_.cancel();
  }
  bool is_open() const { return open_; }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// The inbound side of an association: the test pushes client datagrams and
// reads what the dispatch sent back.
class TestInbound final : public stream::ProxyDatagram {
 public:
  // The capacity is well above the largest burst pushed without a pause (257), so a loss seen in a
  // test comes from the dispatch limits and not from this queue.
  explicit TestInbound(asio::any_io_executor ex) : in_(ex, 4096) {}
  void push(UdpPacket p) { EXPECT_TRUE(in_.try_push(p)); }
  // Plays the client side going away, which is a different ending from UdpCloseHandle::close().
  void end() { in_.close(); }
  awaitable<std::optional<UdpPacket>> recv_from() override { co_return co_await in_.pop(); }
  // Records and succeeds at once, so the way back to the client is never what stalls or fails in a
  // test.
  awaitable<IoResult<void>> send_to(UdpPacket packet) override {
    sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  // Leaves the queue alone; only end() closes it. A test can therefore still push a datagram after
  // the association was closed.
  awaitable<IoResult<void>> close() override { co_return IoResult<void>{}; }
  std::vector<UdpPacket> sent;

 private:
  PacketChannel in_;
};

// What a fake outbound's channels saw.
struct OutboundLog {
  std::vector<UdpPacket> sent;
  // One entry per connect_datagram call, holding the session as the outbound received it,
  // including its interface.
  std::vector<Session> connects;
  // Each new RecordingDatagram overwrites this, so a test that pushes a reply reaches the newest
  // session. It is null until the first connect.
  std::shared_ptr<PacketChannel> replies;  // of the latest channel
  // Null means that sends complete at once.
  std::shared_ptr<Gate> stall;             // send_to waits for it to open
};

// The outbound end of one UDP session. Its reply queue is shared with the log: a test pushes into
// log->replies, and recv_from hands that to the dispatch as if a server had answered. Shared
// ownership also keeps the queue valid for the test once the session has been destroyed.
class RecordingDatagram final : public stream::ProxyDatagram {
 public:
  RecordingDatagram(asio::any_io_executor ex, std::shared_ptr<OutboundLog> log)
      : log_(std::move(log)), replies_(std::make_shared<PacketChannel>(ex, 64)) {
    log_->replies = replies_;
  }
  awaitable<std::optional<UdpPacket>> recv_from() override { co_return co_await replies_->pop(); }
  awaitable<IoResult<void>> send_to(UdpPacket packet) override {
    // The wait comes before the recording, so a datagram held by a closed gate is in neither the
    // log nor the session's queue. The stall test counts it separately for that reason.
    if (log_->stall) co_await log_->stall->wait();
    log_->sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  awaitable<IoResult<void>> close() override {
    replies_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<OutboundLog> log_;
  std::shared_ptr<PacketChannel> replies_;
};

// Every datagram session of one FakeOutbound writes to the same log, so `sent` mixes the datagrams
// of all of them while `connects` tells how many sessions were asked for.
class FakeOutbound final : public stream::OutboundHandler {
 public:
  FakeOutbound(std::string name, std::shared_ptr<OutboundLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  awaitable<bool> support_udp() const override { co_return true; }
  awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const Session&,
                                                             const stream::ResolverPtr&) const override {
    // Streams are refused, so a UDP path that asked for one would get an error instead of a silent
    // success.
    co_return std::unexpected(session::IoError::other("no streams here"));
  }
  awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const Session& s,
                                                                 const stream::ResolverPtr&) const override {
    log_->connects.push_back(s);
    co_return std::make_unique<RecordingDatagram>(co_await asio::this_coro::executor, log_);
  }
  awaitable<stream::ConnectorSupport> support_connector() const override { co_return stream::ConnectorSupport::None; }

 private:
  std::string name_;
  std::shared_ptr<OutboundLog> log_;
};

// A selector-like group: its current member is whatever `member` holds.
class FakeGroup final : public stream::OutboundHandler, public stream::ProxyGroup {
 public:
  explicit FakeGroup(stream::OutboundHandlerPtr first) : member(std::move(first)) {}
  // Public so that a test can swap it while an association runs. Each method reads it anew, so the
  // next current_member() or connect already sees the new member.
  stream::OutboundHandlerPtr member;
  std::string_view handler_name() const override { return "GROUP"; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Selector; }
  awaitable<bool> support_udp() const override { co_return true; }
  awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const Session& s,
                                                             const stream::ResolverPtr& r) const override {
    co_return co_await member->connect_stream(s, r);
  }
  awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const Session& s,
                                                                 const stream::ResolverPtr& r) const override {
    co_return co_await member->connect_datagram(s, r);
  }
  awaitable<stream::ConnectorSupport> support_connector() const override { co_return stream::ConnectorSupport::None; }
  // Shows callers that this handler is a group, which lets them ask for current_member(). The test
  // of session keys depends on it.
  const stream::ProxyGroup* as_group() const override { return this; }
  awaitable<std::vector<stream::OutboundHandlerPtr>> group_members() const override {
    co_return std::vector<stream::OutboundHandlerPtr>{member};
  }
  awaitable<nlohmann::ordered_json> group_as_map() const override { co_return nlohmann::ordered_json::object(); }
  awaitable<stream::OutboundHandlerPtr> current_member() const override { co_return member; }
  std::optional<std::string> group_test_url() const override { return std::nullopt; }
  std::optional<std::string> group_icon() const override { return std::nullopt; }
};

// Lookup by exact name. Tests keep a pointer to it and may add handlers; each target they route to
// has to be registered here.
class MapLookup final : public UdpOutboundLookup {
 public:
  // std::less<> lets find() take the string_view directly, without building a std::string.
  std::map<std::string, stream::OutboundHandlerPtr, std::less<>> handlers;
  awaitable<UdpOutboundChoice> outbound_for_route(std::string_view target) const override {
    auto it = handlers.find(target);
    if (it == handlers.end()) co_return UdpOutboundChoice{nullptr, true};
    co_return UdpOutboundChoice{it->second, false};
  }
};

// Answers `target` for every session, at once, or after `gate` opens.
class TestRouter final : public UdpRouteMatcher {
 public:
  std::string target = "PROXY";
  // Null or open: match_now answers at once. Closed: match_now gives none, which pushes the
  // dispatch into the waiting match().
  std::shared_ptr<Gate> gate;
  // Mutable because both match methods are const. A session is added when its answer is given, so
  // a match still waiting at the gate is missing here although the route_matches counter already
  // includes it.
  mutable std::vector<Session> seen;
  std::optional<UdpRouteAnswer> match_now(const Session& s) const override {
    if (gate && !gate->is_open()) return std::nullopt;
    seen.push_back(s);
    return UdpRouteAnswer{target, MatchedRule{"MATCH", ""}, s};
  }
  // The session is taken by value, so it lives in the coroutine frame and outlasts the wait at the
  // gate.
  awaitable<std::optional<UdpRouteAnswer>> match(Session s) const override {
    if (gate) co_await gate->wait();
    seen.push_back(s);
    co_return UdpRouteAnswer{target, MatchedRule{"MATCH", ""}, s};
  }
};

SocketAddr sock(const char* ip, std::uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

// For client datagrams src is the client and dst the server; replies are built the other way
// round.
UdpPacket datagram(SocketAddr src, SocketAddr dst, Bytes data) {
  UdpPacket p;
  p.data = std::move(data);
  p.src_addr = src;
  p.dst_addr = dst;
  return p;
}

// The inbound type matters: a Tun session is given the default outbound interface, a Socks5
// session is not.
Session udp_session(session::Type type = session::Type::Socks5) {
  Session s;
  s.network = session::Network::Udp;
  s.inbound_type = type;
  return s;
}

// The parts are kept both here and in ctx. The dispatch sees the router and lookup as const
// interfaces, while the test can still set a gate, add handlers or advance the clock through its
// own pointers after the association has started. Sniffing stays off and the run mode stays Rule
// unless a test sets them.
struct Fixture {
  std::shared_ptr<OutboundLog> log = std::make_shared<OutboundLog>();
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  std::shared_ptr<MapLookup> lookup = std::make_shared<MapLookup>();
  std::shared_ptr<ManualUdpClock> clock = std::make_shared<ManualUdpClock>();
  UdpDispatchContext ctx;
  Fixture() {
    // The name has to equal TestRouter's default target.
    lookup->handlers["PROXY"] = std::make_shared<FakeOutbound>("PROXY", log);
    ctx.router = router;
    ctx.outbounds = lookup;
    ctx.clock = clock;
  }
};

// ---------------------------------------------------------------- DIRECT

awaitable<void> echo_server(asio::ip::udp::socket& socket) {
  // Larger than the biggest payload a UDP datagram can carry, so nothing is cut off and the byte
  // counts can be compared exactly.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
    // Closing the socket makes the pending receive fail, which ends the loop. The socket is held
    // by reference and has to outlive this coroutine.
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(use_awaitable));
  }
}

TEST(UdpDispatch, RelaysThroughDirectToALoopbackEchoServerWithExactByteCounts) {
  // The lambda captures nothing, so the coroutine does not depend on the temporary lambda object
  // after the call.
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below through local_endpoint().
    asio::ip::udp::socket echo_a(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket echo_b(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ex, echo_server(echo_a), asio::detached);
    asio::co_spawn(ex, echo_server(echo_b), asio::detached);
    SocketAddr a = sock("127.0.0.1", echo_a.local_endpoint().port());
    SocketAddr b = sock("127.0.0.1", echo_b.local_endpoint().port());

    auto stats = StatisticsManager::create();
    auto router = std::make_shared<TestRouter>();
    router->target = "DIRECT";
    auto lookup = std::make_shared<MapLookup>();
    lookup->handlers["DIRECT"] = std::make_shared<proxy::direct::Direct>();
    // No clock is set, so idle and cache times run on the steady clock; the test ends long before
    // either matters.
    UdpDispatchContext ctx;
    ctx.router = router;
    ctx.outbounds = lookup;
    ctx.statistics = stats;

    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, ctx, udp_session(), inbound);
    // Only a label carried in the packets. No socket is bound to it; replies end up in
    // inbound->sent.
    SocketAddr client = sock("127.0.0.1", 40000);
    std::vector<std::pair<SocketAddr, Bytes>> sends = {
        {a, Bytes(10, 1)}, {a, Bytes(200, 2)}, {b, Bytes(1400, 3)}, {a, Bytes(1, 4)}};
    std::uint64_t total = 0;
    for (auto& [dst, data] : sends) {
      total += data.size();
      inbound->push(datagram(client, dst, data));
    }
    EXPECT_TRUE(co_await eventually([&] { return inbound->sent.size() == sends.size(); }));
    // Waited for separately, because the total need not be up to date at the moment the last reply
    // is recorded.
    EXPECT_TRUE(co_await eventually([&] { return stats->download_total() == total; }));

    // Two servers answer independently and UDP promises no order, so replies are compared as
    // multisets. Both servers share one IP address, so the port tells them apart.
    std::multiset<std::pair<std::uint16_t, Bytes>> want;
    std::multiset<std::pair<std::uint16_t, Bytes>> got;
    for (auto& [dst, data] : sends) want.insert({dst.port, data});
    for (const auto& reply : inbound->sent) {
      // Stops the test here if it fails, since the next line dereferences the socket address.
      CO_ASSERT_TRUE(reply.src_addr.is_ip());
      EXPECT_EQ(reply.src_addr.socket_addr()->ip, a.ip);  // the real sender: nothing was rewritten
      EXPECT_EQ(reply.dst_addr, SocksAddr(client));
      got.insert({reply.src_addr.port(), reply.data});
    }
    EXPECT_EQ(got, want);
    // The echo returns every datagram at its own size, so both directions total 10 + 200 + 1400 +
    // 1 = 1611 bytes.
    EXPECT_EQ(stats->upload_total(), total);
    EXPECT_EQ(stats->download_total(), total);
    // Two destinations of one client routed to one outbound share a session.
    EXPECT_EQ(handle.counters()->sessions_opened, 1u);
    EXPECT_EQ(stats->connection_count(), 1u);
    EXPECT_EQ(router->seen.size(), 2u);  // one match per flow, then the cache

    // The client side ends: the session goes and its connection is untracked.
    inbound->end();
    EXPECT_TRUE(co_await eventually([&] { return stats->connection_count() == 0; }));
    handle.close();
    // Ends the echo loops while the sockets they refer to still exist.
    echo_a.close();
    echo_b.close();
  }());
}

// ---------------------------------------------------------------- sniff hold

TEST(UdpDispatch, HoldsQuicInitialsUntilTheNameIsSniffedOrTheHoldTimeRunsOut) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    f.ctx.sniff_enabled = true;
    // Set explicitly so that the 299 ms and 1 ms steps below meet the limit exactly.
    f.ctx.sniff_hold.hold_time = 300ms;
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    SocketAddr client = sock("10.0.0.2", 5000);
    SocketAddr server = sock("203.0.113.9", 443);

    // A ClientHello over three Initials: held until the third, then all three
    // go in order, routed with the sniffed name.
    auto hello = udp_test::quic_initials("q.example", 2500);
    // The steps below index three Initials, so the test stops here if the hello was split
    // differently.
    CO_ASSERT_EQ(hello.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) inbound->push(datagram(client, server, hello[i]));
    co_await settle();
    // The manual clock has not moved, so the hold time cannot have run out: the datagrams are held
    // because the name is still incomplete.
    EXPECT_TRUE(f.log->sent.empty());
    EXPECT_TRUE(f.router->seen.empty());
    inbound->push(datagram(client, server, hello[2]));
    co_await settle();
    CO_ASSERT_EQ(f.log->sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.log->sent[i].data, hello[i]);
    // One match serves all three held datagrams.
    CO_ASSERT_EQ(f.router->seen.size(), 1u);
    EXPECT_EQ(f.router->seen[0].sniffed_host, "q.example");

    // Only the first Initial of another flow: nothing for 299 ms, then it
    // goes without a name.
    SocketAddr client2 = sock("10.0.0.2", 5001);
    // The same bytes from source port 5001 form a new flow, so neither the sniffed name nor the
    // cached route of the first one applies.
    inbound->push(datagram(client2, server, hello[0]));
    co_await settle();
    f.clock->advance(299ms);
    co_await settle();
    EXPECT_EQ(f.log->sent.size(), 3u);
    // 299 + 1 = 300 ms, the full hold time.
    f.clock->advance(1ms);
    co_await settle();
    CO_ASSERT_EQ(f.log->sent.size(), 4u);
    EXPECT_EQ(f.log->sent[3].data, hello[0]);
    CO_ASSERT_EQ(f.router->seen.size(), 2u);
    EXPECT_FALSE(f.router->seen[1].sniffed_host);

    // Not a candidate: another port goes at once.
    inbound->push(datagram(client2, sock("203.0.113.9", 53), hello[0]));
    co_await settle();
    // The clock was not advanced, so this Initial went out without any hold; port 53 is not one of
    // the held ports.
    EXPECT_EQ(f.log->sent.size(), 5u);
    handle.close();
  }());
}

// ---------------------------------------------------------------- limits

TEST(UdpDispatch, AFlowWaitingForItsRouteQueuesAtMost32Datagrams) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    f.router->gate = std::make_shared<Gate>(ex);
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    // 34 datagrams of one flow against a queue of 32: numbers 0 to 31 are kept, and the newest
    // two, 32 and 33, are dropped. The payload carries the number so that order can be checked.
    for (int i = 0; i < 34; ++i) {
      inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", 53), Bytes{static_cast<std::uint8_t>(i)}));
    }
    co_await settle();
    EXPECT_EQ(handle.counters()->dropped_wait_full, 2u);
    // Later datagrams join the wait of the first instead of starting matches of their own.
    EXPECT_EQ(handle.counters()->route_matches, 1u);
    f.router->gate->open();
    co_await settle();
    CO_ASSERT_EQ(f.log->sent.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(f.log->sent[i].data, Bytes{static_cast<std::uint8_t>(i)});  // in order
    handle.close();
  }());
}

TEST(UdpDispatch, AtMost256RouteMatchesAndConnectsWaitAtOnce) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    f.router->gate = std::make_shared<Gate>(ex);
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    // Source ports 6000 to 6256 make 257 separate flows, each needing its own match. The first 256
    // take all the waits and the last datagram is dropped.
    for (int i = 0; i < 257; ++i) {
      auto port = static_cast<std::uint16_t>(6000 + i);
      inbound->push(datagram(sock("10.0.0.2", port), sock("198.51.100.1", 53), Bytes{1}));
    }
    co_await settle(3000);
    EXPECT_EQ(handle.counters()->waits_running, 256u);
    EXPECT_EQ(handle.counters()->dropped_waits_busy, 1u);
    f.router->gate->open();
    co_await settle(5000);
    EXPECT_EQ(handle.counters()->waits_running, 0u);
    // Sessions are kept per client address, so each of the 256 source ports gets its own. The
    // dropped datagram is not retried once waits become free.
    EXPECT_EQ(handle.counters()->sessions_opened, 256u);
    EXPECT_EQ(f.log->sent.size(), 256u);
    handle.close();
  }());
}

TEST(UdpDispatch, AStalledSessionQueuesAtMost256DatagramsAndDropsTheRest) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    f.log->stall = std::make_shared<Gate>(ex);
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    // The relay takes one and stalls in its send; 256 wait; 3 are dropped.
    for (int i = 0; i < 1 + 256 + 3; ++i) {
      inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", 53), Bytes{1}));
      // The pause lets the session open and the relay take the first datagram before more arrive.
      // In one burst, datagrams could meet the limit of 32 on a waiting flow instead of the limit
      // of 256 tested here.
      co_await settle(20);
    }
    co_await settle();
    EXPECT_EQ(handle.counters()->dropped_forward_full, 3u);
    EXPECT_EQ(handle.counters()->sessions_opened, 1u);
    // The client side ends: the relay still delivers what was queued.
    inbound->end();
    // Opened only after the client side ended, so the stalled datagram and the 256 behind it, 257
    // together, have to be delivered during the wind-down.
    f.log->stall->open();
    co_await settle(3000);
    EXPECT_EQ(f.log->sent.size(), 257u);
    handle.close();
  }());
}

TEST(UdpDispatch, SessionsSilentFor60SecondsCloseAndTheNextDatagramOpensANewOne) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    SocketAddr client = sock("10.0.0.2", 5000);
    SocketAddr server = sock("198.51.100.1", 53);
    // The captures live in the lambda object and not in the coroutine frame, so `send` has to stay
    // a named variable for as long as its coroutine runs.
    auto send = [&]() -> awaitable<void> {
      inbound->push(datagram(client, server, Bytes{7}));
      co_await settle();
    };
    co_await send();
    CO_ASSERT_EQ(handle.counters()->sessions_opened, 1u);

    // Replies alone keep the session: the client is silent for two minutes.
    for (int i = 0; i < 4; ++i) {
      // Four steps of 30 s make 120 s without client traffic, yet no gap between replies reaches
      // 60 s.
      f.clock->advance(30s);
      auto reply = datagram(server, client, Bytes{9});
      f.log->replies->try_push(reply);
      co_await settle();
    }
    EXPECT_EQ(inbound->sent.size(), 4u);
    co_await send();
    EXPECT_EQ(handle.counters()->sessions_opened, 1u);

    // Silent both ways: gone between 60 and 70 seconds later.
    f.clock->advance(59s);
    co_await settle();
    co_await send();
    EXPECT_EQ(handle.counters()->sessions_opened, 1u);
    // A silent session may last up to 70 s, so advancing by the full 70 covers the latest case.
    f.clock->advance(70s);
    co_await settle();
    co_await send();
    EXPECT_EQ(handle.counters()->sessions_opened, 2u);
    // Both sessions write to the same log: one datagram at the start, one after the replies, one
    // after 59 s and one after 70 s.
    EXPECT_EQ(f.log->sent.size(), 4u);
    // The reply went back from the address the client sent to.
    EXPECT_EQ(inbound->sent.back().src_addr, SocksAddr(server));
    EXPECT_EQ(inbound->sent.back().dst_addr, SocksAddr(client));
    handle.close();
  }());
}

TEST(UdpDispatch, ModeTargetsSkipRulesAndAStaleRouteIsUsedWhileOneRefreshRuns) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    // A log of its own shows which outbound carried a datagram.
    auto global_log = std::make_shared<OutboundLog>();
    f.lookup->handlers["GLOBAL"] = std::make_shared<FakeOutbound>("GLOBAL", global_log);
    config::RunMode mode = config::RunMode::Global;
    // Captured by reference, so changing `mode` affects the next datagram of the running
    // association. The variable has to outlive the association's use of it.
    f.ctx.run_mode = [&mode] { return mode; };
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    auto send = [&]() -> awaitable<void> {
      inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", 53), Bytes{1}));
      co_await settle();
    };
    co_await send();
    EXPECT_EQ(global_log->sent.size(), 1u);
    EXPECT_TRUE(f.router->seen.empty());

    mode = config::RunMode::Rule;
    co_await send();
    EXPECT_EQ(f.router->seen.size(), 1u);
    f.clock->advance(59s);
    co_await send();
    EXPECT_EQ(handle.counters()->route_matches, 1u);  // fresh: from the cache

    // Stale: both datagrams go at once with the old route; one match runs.
    f.router->gate = std::make_shared<Gate>(ex);
    // 59 + 2 = 61 s after the match, just past the 60 s for which a route is fresh. The closed
    // gate then keeps the refresh running while both datagrams are sent.
    f.clock->advance(2s);
    co_await send();
    co_await send();
    // One after the switch to Rule, one at 59 s and the two stale ones; the Global datagram is in
    // the other log.
    EXPECT_EQ(f.log->sent.size(), 4u);
    // The first match and one refresh: the second stale datagram finds a refresh already running
    // and starts none.
    EXPECT_EQ(handle.counters()->route_matches, 2u);
    EXPECT_EQ(handle.counters()->waits_running, 1u);
    f.router->gate->open();
    co_await settle();
    EXPECT_EQ(handle.counters()->waits_running, 0u);
    co_await send();
    EXPECT_EQ(handle.counters()->route_matches, 2u);  // refreshed entry is fresh again
    EXPECT_EQ(f.log->sent.size(), 5u);
    handle.close();
  }());
}

TEST(UdpDispatch, SessionsAreKeyedByTheGroupsCurrentMemberAndTunSessionsGetTheDefaultInterface) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    auto other_log = std::make_shared<OutboundLog>();
    // The group starts with the fixture's PROXY handler, so its traffic still lands in f.log.
    auto group = std::make_shared<FakeGroup>(f.lookup->handlers["PROXY"]);
    f.lookup->handlers["GROUP"] = group;
    f.router->target = "GROUP";
    auto iface = std::make_shared<session::OutboundInterface>();
    iface->name = "eth7";
    f.ctx.default_outbound_interface = [iface] { return stream::InterfacePtr(iface); };
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(session::Type::Tun), inbound);
    auto send = [&](std::uint16_t dst_port) -> awaitable<void> {
      inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", dst_port), Bytes{1}));
      co_await settle();
    };
    co_await send(53);
    co_await send(54);  // another destination, the same session
    EXPECT_EQ(handle.counters()->sessions_opened, 1u);
    // The route keeps naming GROUP and the client stays the same; only the member changes. If
    // sessions were keyed by the group's name, the next datagram would reuse the old session.
    group->member = std::make_shared<FakeOutbound>("OTHER", other_log);
    co_await send(53);
    EXPECT_EQ(handle.counters()->sessions_opened, 2u);
    EXPECT_EQ(f.log->sent.size(), 2u);
    EXPECT_EQ(other_log->sent.size(), 1u);
    CO_ASSERT_EQ(f.log->connects.size(), 1u);
    CO_ASSERT_TRUE(f.log->connects[0].iface != nullptr);
    EXPECT_EQ(f.log->connects[0].iface->name, "eth7");
    handle.close();

    // Other inbounds keep no interface.
    auto inbound2 = std::make_shared<TestInbound>(ex);
    auto handle2 = dispatch_datagram(ex, f.ctx, udp_session(session::Type::Socks5), inbound2);
    inbound2->push(datagram(sock("10.0.0.3", 5000), sock("198.51.100.1", 53), Bytes{1}));
    co_await settle();
    // The group still points at OTHER. Entry 0 comes from the Tun association after the swap,
    // entry 1 from this one.
    CO_ASSERT_EQ(other_log->connects.size(), 2u);
    EXPECT_EQ(other_log->connects[1].iface, nullptr);
    handle2.close();
  }());
}

TEST(UdpDispatch, TheCloseHandleStopsBothDirections) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    auto inbound = std::make_shared<TestInbound>(ex);
    auto handle = dispatch_datagram(ex, f.ctx, udp_session(), inbound);
    // A first datagram is needed to open a session; without it log->replies would be null when the
    // reply is pushed below.
    inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", 53), Bytes{1}));
    co_await settle();
    CO_ASSERT_EQ(f.log->sent.size(), 1u);
    handle.close();
    // Lets the close take effect before new traffic arrives from either side.
    co_await settle();
    inbound->push(datagram(sock("10.0.0.2", 5000), sock("198.51.100.1", 53), Bytes{2}));
    auto reply = datagram(sock("198.51.100.1", 53), sock("10.0.0.2", 5000), Bytes{3});
    // The log's shared pointer keeps this queue alive after the session ended. The result is
    // ignored, as the queue may already be closed.
    f.log->replies->try_push(reply);
    co_await settle();
    EXPECT_EQ(f.log->sent.size(), 1u);
    EXPECT_TRUE(inbound->sent.empty());
  }());
}

}  // namespace
}  // namespace vexo::engine::dispatcher
