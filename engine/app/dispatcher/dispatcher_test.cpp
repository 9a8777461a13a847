/*
 * Runs the dispatcher against real loopback echo servers and checks the UDP route adapters on
 * their own. The first test sends TCP and UDP traffic through one rule list and compares replies
 * with the servers' counters, so a refused flow is seen both as silence at the client and as no
 * contact at the server. The other two call the context from udp_context_for directly and look at
 * target names, with no traffic. The helpers above them supply the servers, the in-memory client
 * sides and the routers.
 */
#include "engine/app/dispatcher/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <vector>

#include "engine/app/dispatcher/udp_queue.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/app/router/router.hpp"
#include "engine/config/rules.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/reject/reject.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using stream::UdpPacket;
using session::IoResult;
using session::Session;
using session::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

const IpAddr kLoopback = asio::ip::make_address("127.0.0.1");

// Polls `done` about once per millisecond and gives its last value. The limit counts timer waits,
// not clock time, so a slow machine gets longer than the nominal limit. With a condition that
// should stay false it serves as a fixed grace period.
template <typename F>
awaitable<bool> eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit && !done(); waited += 1ms) {
    timer.expires_after(1ms);
    co_await timer.async_wait(use_awaitable);
  }
  co_return done();
}

// Counts connections in `accepted` and runs until the acceptor fails, which is how closing it ends
// the loop. Both references must stay valid while the loop is running.
awaitable<void> tcp_echo(tcp::acceptor& acceptor, int& accepted) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    ++accepted;
    auto ex = co_await asio::this_coro::executor;
    // A coroutine per connection keeps the accept loop free for the next client. The socket is a
    // parameter and not a capture, so it lives in the coroutine's own frame after the lambda
    // object is gone.
    asio::co_spawn(
        ex,
        [](tcp::socket s) -> awaitable<void> {
          std::array<std::uint8_t, 4096> buf{};
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            if (rec) break;
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
            if (wec) break;
          }
          // Reached at the client's end of stream or on an error. Ending the send side is what
          // lets the reader in tcp_round() see the end of the reply.
          s.shutdown(tcp::socket::shutdown_send);
        }(std::move(socket)),
        asio::detached);
  }
}

awaitable<void> udp_echo(udp::socket& socket, int& received) {
  // Large enough for the biggest UDP payload, so no datagram is cut. One buffer suffices because
  // the reply is awaited before the next receive overwrites it.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    // Counted before the reply goes out, so a test that has seen the reply also sees the new
    // count.
    ++received;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(use_awaitable));
  }
}

// The inbound side of an association: the test pushes client datagrams and
// keeps what came back.
class TestChannel final : public stream::ProxyDatagram {
 public:
  TestChannel(asio::any_io_executor ex, std::shared_ptr<std::vector<UdpPacket>> sent)
      : in_(std::make_shared<UdpQueue<UdpPacket>>(ex, 64)), sent_(std::move(sent)) {}
  // The channel itself is moved into the dispatcher, so the test takes this shared queue
  // beforehand and keeps pushing datagrams through it.
  std::shared_ptr<UdpQueue<UdpPacket>> queue() const { return in_; }
  awaitable<std::optional<UdpPacket>> recv_from() override { co_return co_await in_->pop(); }
  awaitable<IoResult<void>> send_to(UdpPacket packet) override {
    sent_->push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  awaitable<IoResult<void>> close() override {
    in_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<UdpQueue<UdpPacket>> in_;
  std::shared_ptr<std::vector<UdpPacket>> sent_;
};

// Turns {kind, payload, target} triples into a router, keeping their order, which decides between
// rules that both match. A line that does not parse makes value() throw, so a typing error fails
// the test and does not drop a rule.
std::shared_ptr<const router::Router> make_router(const std::vector<std::array<std::string, 3>>& lines) {
  router::RouterParams params;
  for (const auto& [kind, payload, target] : lines)
    params.rules.push_back(config::parse_rule(kind, payload, target).value());
  return router::Router::create(std::move(params)).value();
}

// One TCP connection through the dispatcher: writes `data`, ends its side
// and returns what came back.
awaitable<Bytes> tcp_round(const Dispatcher& d, std::uint16_t port, Bytes data) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, inbound] = stream::make_memory_stream_pair(ex);
  Session s;
  s.inbound_type = session::Type::Socks5;
  s.source = SocketAddr{kLoopback, 50000};
  s.destination = SocksAddr(kLoopback, port);
  Bytes got;
  // Captures by reference, which holds because tcp_round() awaits the script to its end before its
  // own locals go away.
  auto script = [&]() -> awaitable<void> {
    // A refused connection may be gone before these: only the answer counts.
    auto wrote = co_await client->write(data);
    auto ended = co_await client->shutdown();
    (void)wrote;
    (void)ended;
    Bytes buf(4096);
    for (;;) {
      auto n = co_await client->read_some(buf);
      // An error and a clean end are treated alike: a refused connection shows up as an empty
      // result, not as a failure.
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  // Both sides have to run at the same time, since the dispatcher relays while the script writes
  // and reads. The && waits for both, so `got` is complete when it is returned.
  co_await (d.dispatch_stream(std::move(s), std::move(inbound)) && script());
  co_return got;
}

UdpPacket datagram(std::uint16_t src_port, std::uint16_t dst_port, Bytes data) {
  UdpPacket p;
  p.data = std::move(data);
  p.src_addr = SocksAddr(kLoopback, src_port);
  p.dst_addr = SocksAddr(kLoopback, dst_port);
  return p;
}

TEST(Dispatcher, RoutesTcpAndUdpByOneRuleSetAndOneMode) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick free ports, so the rules below are built from the ports read
    // back after binding.
    tcp::acceptor echo_tcp(ex, tcp::endpoint(kLoopback, 0));
    tcp::acceptor refused_tcp(ex, tcp::endpoint(kLoopback, 0));
    udp::socket echo_udp(ex, udp::endpoint(kLoopback, 0));
    udp::socket refused_udp(ex, udp::endpoint(kLoopback, 0));
    // The detached echo loops write to these counters through references, so the loops have to be
    // stopped before this coroutine ends.
    int echo_accepts = 0, refused_accepts = 0, echo_datagrams = 0, refused_datagrams = 0;
    asio::co_spawn(ex, tcp_echo(echo_tcp, echo_accepts), asio::detached);
    asio::co_spawn(ex, tcp_echo(refused_tcp, refused_accepts), asio::detached);
    asio::co_spawn(ex, udp_echo(echo_udp, echo_datagrams), asio::detached);
    asio::co_spawn(ex, udp_echo(refused_udp, refused_datagrams), asio::detached);
    const auto tcp_ok = echo_tcp.local_endpoint().port();
    const auto tcp_no = refused_tcp.local_endpoint().port();
    const auto udp_ok = echo_udp.local_endpoint().port();
    const auto udp_no = refused_udp.local_endpoint().port();

    auto map = std::make_shared<stream::HandlerMap>();
    map->insert(std::make_shared<proxy::direct::Direct>());
    map->insert(std::make_shared<proxy::reject::Reject>());
    TcpDispatcherParams params;
    params.outbounds = handler_map_lookup(map);
    // The final MATCH also rejects, so a reply from an echo server proves that its DIRECT rule
    // matched and that traffic did not just fall through.
    params.router = make_router({{"DST-PORT", std::to_string(tcp_no), "REJECT"},
                                 {"DST-PORT", std::to_string(udp_no), "REJECT"},
                                 {"DST-PORT", std::to_string(tcp_ok), "DIRECT"},
                                 {"DST-PORT", std::to_string(udp_ok), "DIRECT"},
                                 {"MATCH", "", "REJECT"}});
    params.statistics = StatisticsManager::create();
    auto tcp_dispatcher = std::make_shared<TcpDispatcher>(std::move(params));
    auto dispatcher = std::make_shared<Dispatcher>(tcp_dispatcher, udp_context_for(tcp_dispatcher));
    // Calls through the interface, as an inbound would, so the override is what gets tested.
    const proxy::inbound::InboundDispatcher& inbound = *dispatcher;

    // TCP: the DIRECT rule reaches the echo server, the REJECT rule closes
    // the client without a byte and never dials.
    Bytes hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(co_await tcp_round(*dispatcher, tcp_ok, hello), hello);
    EXPECT_TRUE((co_await tcp_round(*dispatcher, tcp_no, hello)).empty());
    EXPECT_EQ(echo_accepts, 1);
    EXPECT_EQ(refused_accepts, 0);

    // UDP over the same rules.
    auto sent = std::make_shared<std::vector<UdpPacket>>();
    auto channel = std::make_unique<TestChannel>(ex, sent);
    auto queue = channel->queue();
    Session us;
    us.network = session::Network::Udp;
    us.inbound_type = session::Type::Socks5;
    auto handle = co_await inbound.dispatch_datagram(us, std::move(channel));
    // One client port sends to an allowed and a refused destination within one association. The
    // payloads differ in length and value, 300 bytes of 7 against 10 bytes of 8, so a reply shows
    // which datagram it answers.
    auto d1 = datagram(40001, udp_ok, Bytes(300, 7));
    auto d2 = datagram(40001, udp_no, Bytes(10, 8));
    EXPECT_TRUE(queue->try_push(d1));
    EXPECT_TRUE(queue->try_push(d2));
    EXPECT_TRUE(co_await eventually([&] { return sent->size() == 1; }));
    // Gives a wrong second reply 100 ms to appear. The result is dropped because the size check
    // that follows makes the decision.
    co_await eventually([&] { return sent->size() > 1; }, 100ms);
    if (sent->size() == 1) {
      EXPECT_EQ((*sent)[0].data, Bytes(300, 7));
      // The reply has its addresses swipped round: it comes from the echo server's port and goes
      // to client port 40001.
      EXPECT_EQ((*sent)[0].src_addr, SocksAddr(kLoopback, udp_ok));
      EXPECT_EQ((*sent)[0].dst_addr, SocksAddr(kLoopback, 40001));
    } else {
      ADD_FAILURE() << "REJECTed datagram was answered";
    }
    EXPECT_EQ(refused_datagrams, 0);

    // The mode is the TCP dispatcher's: Direct mode lets both networks
    // reach the refused ports.
    dispatcher->set_run_mode(RunMode::Direct);
    EXPECT_EQ(tcp_dispatcher->run_mode(), RunMode::Direct);
    EXPECT_EQ(co_await tcp_round(*dispatcher, tcp_no, hello), hello);
    auto d3 = datagram(40002, udp_no, Bytes(20, 9));
    EXPECT_TRUE(queue->try_push(d3));
    // Two in total: the earlier reply from the allowed port and this one from the port that the
    // rules refuse.
    EXPECT_TRUE(co_await eventually([&] { return sent->size() == 2; }));
    EXPECT_EQ(refused_datagrams, 1);

    // Closing the flow handle ends the association; a second close is a no-op.
    handle.close();
    handle.close();
    // Closing the sockets makes the pending accepts and receives finish with an error, on which
    // the echo loops return without touching their counters again.
    echo_tcp.close();
    refused_tcp.close();
    echo_udp.close();
    refused_udp.close();
  }());
}

TEST(Dispatcher, UdpMatchAnswersAtOnceUnlessANameMustBeResolved) {
  test_support::run([]() -> awaitable<void> {
    TcpDispatcherParams params;
    params.outbounds = handler_map_lookup(std::make_shared<stream::HandlerMap>());
    // The order matters: the port rule can be decided for any destination, while the address rule
    // needs an IP. LAN and DNS exist in no handler map, which is fine because matching yields a
    // name and looks up no outbound.
    params.router = make_router({{"DST-PORT", "53", "DNS"}, {"IP-CIDR", "10.0.0.0/8", "LAN"}, {"MATCH", "", "REJECT"}});
    auto tcp_dispatcher = std::make_shared<TcpDispatcher>(std::move(params));
    auto ctx = udp_context_for(tcp_dispatcher);
    Session s;
    s.network = session::Network::Udp;
    s.destination = SocksAddr(asio::ip::make_address("10.1.2.3"), 9);
    auto now = ctx.router->match_now(s);
    // The fatal ASSERT macros of gtest use a plain return, which a coroutine does not allow, so
    // the failure is recorded and the coroutine left by hand.
    if (!now) {
      ADD_FAILURE() << "an IP destination needs no waiting";
      co_return;
    }
    EXPECT_EQ(now->target, "LAN");
    EXPECT_TRUE(now->rule.has_value());
    EXPECT_EQ(ctx.run_mode(), RunMode::Rule);

    // A name meeting an address rule waits for the resolver (none here: the
    // full match goes on to MATCH).
    s.destination = SocksAddr::domain("example.test", 9).value();
    EXPECT_FALSE(ctx.router->match_now(s).has_value());
    auto later = co_await ctx.router->match(s);
    EXPECT_TRUE(later.has_value());
    if (later) {
      EXPECT_EQ(later->target, "REJECT");
    }
    // Port 53 satisfies the first rule, so the name is settled before the address rule is reached.
    s.destination = SocksAddr::domain("example.test", 53).value();
    auto late_dns = co_await ctx.router->match(s);
    if (late_dns) {
      EXPECT_EQ(late_dns->target, "DNS");
    }
  }());
}

// A corporate layer that claims 10.0.0.0/8 for the connection "corp-1".
class ClaimingLayer final : public CorporateRouter {
 public:
  // A handler of its own to compare by pointer: the test checks that the lookup returns this very
  // object and sends nothing through it.
  stream::OutboundHandlerPtr tunnel = std::make_shared<proxy::direct::Direct>();
  bool active = true;
  awaitable<CorporateDecision> route_decision(const Session& session) const override {
    CorporateDecision d;
    const auto* addr = session.destination.socket_addr();
    if (addr && addr->ip.is_v4() && addr->ip.to_v4().to_bytes()[0] == 10) {
      d.kind = CorporateDecision::Kind::Outbound;
      d.connection_name = "corp-1";
      d.handler = tunnel;
    }
    co_return d;
  }
  bool routes_anything() const override { return active; }
  stream::OutboundHandlerPtr corporate_outbound(std::string_view name) const override {
    return name == "corp-1" ? tunnel : nullptr;
  }
};

TEST(Dispatcher, UdpFlowsAskTheCorporateLayerBeforeTheRules) {
  test_support::run([]() -> awaitable<void> {
    TcpDispatcherParams params;
    params.outbounds = handler_map_lookup(std::make_shared<stream::HandlerMap>());
    // The LAN rule covers the same network that the layer claims, so the target tells who
    // answered: "corp-1" for the layer, "LAN" for the rules.
    params.router = make_router({{"IP-CIDR", "10.0.0.0/8", "LAN"}, {"MATCH", "", "REJECT"}});
    auto tcp_dispatcher = std::make_shared<TcpDispatcher>(std::move(params));
    auto layer = std::make_shared<ClaimingLayer>();
    tcp_dispatcher->set_corporate_layer(layer);
    auto ctx = udp_context_for(tcp_dispatcher);
    Session s;
    s.network = session::Network::Udp;
    s.destination = SocksAddr(asio::ip::make_address("10.1.2.3"), 9);
    // While the layer routes anything, every flow waits for its answer.
    EXPECT_FALSE(ctx.router->match_now(s).has_value());
    auto corporate = co_await ctx.router->match(s);
    CO_ASSERT_TRUE(corporate.has_value());
    EXPECT_EQ(corporate->target, "corp-1");
    // An empty rule confirms that the layer's answer was used and the rule list was not consulted.
    EXPECT_FALSE(corporate->rule.has_value());
    auto choice = co_await ctx.outbounds->outbound_for_route("corp-1");
    EXPECT_EQ(choice.handler, layer->tunnel);
    s.destination = SocksAddr(asio::ip::make_address("192.0.2.1"), 9);
    auto ruled = co_await ctx.router->match(s);
    CO_ASSERT_TRUE(ruled.has_value());
    EXPECT_EQ(ruled->target, "REJECT");
    // With the layer still installed but routing nothing, the same address is answered at once,
    // and by the rule it was kept from before.
    layer->active = false;
    s.destination = SocksAddr(asio::ip::make_address("10.1.2.3"), 9);
    auto now = ctx.router->match_now(s);
    CO_ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->target, "LAN");
  }());
}

}  // namespace
}  // namespace vexo::engine::dispatcher
