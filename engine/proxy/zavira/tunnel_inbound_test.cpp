#include "engine/proxy/zavira/tunnel_inbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/dispatcher/dispatcher.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/app/router/router.hpp"
#include "engine/config/rules.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/zavira/zavira_datagram.hpp"
#include "engine/proxy/zavira/zavira_protocol.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::proxy::zavira {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
session::IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// A port free on `address` right now, for both TCP and UDP.
std::uint16_t free_port(const char* address) {
  asio::io_context io;
  for (;;) {
    tcp::acceptor a(io, tcp::endpoint(ip(address), 0));
    const auto port = a.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket u(io);
    u.open(udp::v4());
    u.bind(udp::endpoint(ip(address), port), ec);
    if (!ec) return port;
  }
}

awaitable<void> tcp_echo(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](tcp::socket s) -> awaitable<void> {
          std::array<std::uint8_t, 4096> buf{};
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            if (rec) break;
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
            if (wec) break;
          }
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        }(std::move(socket)),
        asio::detached);
  }
}

awaitable<void> udp_echo(udp::socket& socket) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(use_awaitable));
  }
}

// Resolves after `d`.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

// Sends `data` over `socket` (already opened), to `to`, and returns the
// bytes echoed back until the peer ends, or none on a refused or reset
// connection that answered nothing.
awaitable<Bytes> tcp_exchange(tcp::socket& socket, tcp::endpoint to, Bytes data) {
  auto [cec] = co_await socket.async_connect(to, asio::as_tuple(use_awaitable));
  if (cec) co_return Bytes{};
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(use_awaitable));
  (void)w;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Bytes got(data.size() + 16);
  const std::chrono::milliseconds limit = 3000ms;
  auto read = co_await (asio::async_read(socket, asio::buffer(got), asio::as_tuple(use_awaitable)) || sleep_for(limit));
  std::size_t n = 0;
  if (read.index() == 0) n = std::get<1>(std::get<0>(read));
  got.resize(n);
  co_return got;
}

// Sends `data` from `socket` to `to` and waits at most `limit` for an answer.
awaitable<std::optional<std::pair<Bytes, udp::endpoint>>> udp_exchange(udp::socket& socket, udp::endpoint to,
                                                                       Bytes data,
                                                                       std::chrono::milliseconds limit = 3000ms) {
  co_await socket.async_send_to(asio::buffer(data), to, asio::as_tuple(use_awaitable));
  Bytes buf(2048);
  udp::endpoint from;
  auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable)) ||
                       sleep_for(limit));
  if (got.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(got);
  if (ec) co_return std::nullopt;
  buf.resize(n);
  co_return std::make_pair(buf, from);
}

// The engine's dispatcher with every rule going DIRECT.
std::shared_ptr<const dispatcher::Dispatcher> direct_dispatcher() {
  auto map = std::make_shared<stream::HandlerMap>();
  map->insert(std::make_shared<proxy::direct::Direct>());
  dispatcher::TcpDispatcherParams params;
  params.outbounds = dispatcher::handler_map_lookup(map);
  router::RouterParams rp;
  rp.rules.push_back(config::parse_rule("MATCH", "", "DIRECT").value());
  params.router = router::Router::create(std::move(rp)).value();
  params.statistics = dispatcher::StatisticsManager::create();
  auto tcp = std::make_shared<dispatcher::TcpDispatcher>(std::move(params));
  return std::make_shared<dispatcher::Dispatcher>(tcp, dispatcher::udp_context_for(tcp));
}

// Echo servers on `address` and a running tunnel towards them; stop()
// ends everything so the test's context runs dry.
struct Rig {
  tcp::acceptor echo_tcp;
  udp::socket echo_udp;
  std::unique_ptr<TunnelInbound> tunnel;
  // Shared with the loop's completion, which may come after the rig is gone.
  std::shared_ptr<asio::cancellation_signal> stop_tcp = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<asio::cancellation_signal> stop_udp = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::optional<IoResult<void>>> tcp_done = std::make_shared<std::optional<IoResult<void>>>();
  std::shared_ptr<std::optional<IoResult<void>>> udp_done = std::make_shared<std::optional<IoResult<void>>>();
  const std::optional<IoResult<void>>& tcp_result = *tcp_done;
  const std::optional<IoResult<void>>& udp_result = *udp_done;
  std::uint16_t port = 0;

  Rig(asio::any_io_executor ex, const char* echo_address)
      : echo_tcp(ex, tcp::endpoint(ip(echo_address), 0)), echo_udp(ex, udp::endpoint(ip(echo_address), 0)) {
    asio::co_spawn(ex, tcp_echo(echo_tcp), asio::detached);
    asio::co_spawn(ex, udp_echo(echo_udp), asio::detached);
  }

  // Starts both sides on `listen_address` (with a fresh port), each as a
  // task of its own, and lets them bind; the target is the TCP echo server's address (see align_udp_echo).
  awaitable<void> start(std::vector<std::string> network, const char* listen_address, bool allow_lan) {
    auto ex = co_await asio::this_coro::executor;
    port = free_port(listen_address);
    tunnel = std::make_unique<TunnelInbound>(
        network, std::nullopt, SocketAddr{ip(listen_address), port},
        SocksAddr(echo_tcp.local_endpoint().address(), echo_tcp.local_endpoint().port()), direct_dispatcher(),
        allow_lan);
    auto spawn_side = [&](asio::awaitable<IoResult<void>> side, std::shared_ptr<asio::cancellation_signal> stop,
                          std::shared_ptr<std::optional<IoResult<void>>> done) {
      auto slot = stop->slot();
      asio::co_spawn(ex, std::move(side),
                     asio::bind_cancellation_slot(
                         slot, [stop, done](std::exception_ptr, IoResult<void> r) { *done = std::move(r); }));
    };
    spawn_side(tunnel->listen_tcp(), stop_tcp, tcp_done);
    spawn_side(tunnel->listen_udp(), stop_udp, udp_done);
    const std::chrono::milliseconds settle = 20ms;
    co_await sleep_for(settle);
  }

  void stop() {
    stop_tcp->emit(asio::cancellation_type::terminal);
    stop_udp->emit(asio::cancellation_type::terminal);
    tunnel.reset();
    echo_tcp.close();
    echo_udp.close();
  }
};

// The UDP echo must listen on the TCP echo's port for one target to serve
// both; bind it there (same number, other protocol).
void align_udp_echo(Rig& rig, const char* address) {
  rig.echo_udp.close();
  rig.echo_udp.open(udp::v4());
  rig.echo_udp.bind(udp::endpoint(ip(address), rig.echo_tcp.local_endpoint().port()));
  asio::co_spawn(rig.echo_udp.get_executor(), udp_echo(rig.echo_udp), asio::detached);
}

// A target the rules would read differently from the resolver is refused
// when the listener is built.
TEST(TunnelTarget, RefusesNamesWithControlBytes) {
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"h.test:80", ""},
      {"h.test.:80", ""},
      {"[::1]:53", ""},
      {":80", "invalid target `:80`: empty host"},
      {std::string("localhost\0.example:80", 21), "invalid domain"},
      {"h\n.test:80", "invalid domain"},
      {"h\x7f.test", "invalid domain"},
  };
  for (const auto& c : cases) {
    auto got = parse_tunnel_target(c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.target << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_TRUE(got.error().ends_with(c.error)) << got.error();
    }
  }
}

TEST(TunnelInbound, ForwardsTcpAndUdpFromTwoSendersToTheTarget) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig rig(ex, "127.0.0.1");
    align_udp_echo(rig, "127.0.0.1");
    const std::vector<std::string> network{"tcp", "udp"};
    const char* listen = "127.0.0.1";
    co_await rig.start(network, listen, false);
    EXPECT_TRUE(rig.tunnel->handles_tcp());
    EXPECT_TRUE(rig.tunnel->handles_udp());
    const tcp::endpoint tunnel_tcp(ip("127.0.0.1"), rig.port);
    const udp::endpoint tunnel_udp(ip("127.0.0.1"), rig.port);

    // Two connections at once, each gets its own bytes back.
    tcp::socket c1(ex), c2(ex);
    c1.open(tcp::v4());
    c2.open(tcp::v4());
    const Bytes m1 = bytes("first connection");
    const Bytes m2 = bytes("second");
    auto both = co_await (tcp_exchange(c1, tunnel_tcp, m1) && tcp_exchange(c2, tunnel_tcp, m2));
    EXPECT_EQ(std::get<0>(both), m1);
    EXPECT_EQ(std::get<1>(both), m2);

    // Two local senders share the tunnel's one flow; each answer goes back
    // to the sender whose datagram it answers, from the tunnel's port.
    udp::socket a(ex, udp::endpoint(ip("127.0.0.1"), 0));
    udp::socket b(ex, udp::endpoint(ip("127.0.0.1"), 0));
    for (int round = 0; round < 2; ++round) {
      const Bytes ma = bytes("from a");
      const Bytes mb = bytes("from b, longer");
      auto ra = co_await udp_exchange(a, tunnel_udp, ma);
      auto rb = co_await udp_exchange(b, tunnel_udp, mb);
      EXPECT_TRUE(ra && ra->first == ma);
      EXPECT_TRUE(rb && rb->first == mb);
      if (ra) {
        EXPECT_EQ(ra->second, tunnel_udp);
      }
    }
    // Both sides still run.
    EXPECT_FALSE(rig.tcp_result.has_value());
    EXPECT_FALSE(rig.udp_result.has_value());
    rig.stop();
    const std::chrono::milliseconds settle = 10ms;
    co_await sleep_for(settle);
    // Cancelled, each side ends with an error, never with success.
    EXPECT_TRUE(rig.tcp_result.has_value() && !rig.tcp_result->has_value());
    EXPECT_TRUE(rig.udp_result.has_value() && !rig.udp_result->has_value());
  }());
}

TEST(TunnelInbound, OpensOnlyTheSidesItsNetworkNames) {
  struct Case {
    std::vector<std::string> network;
    bool tcp_open;
    bool udp_open;
  };
  const std::vector<Case> cases = {{{"udp"}, false, true}, {{"tcp"}, true, false}, {{"TCP", "Udp"}, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network.empty() ? "" : c.network.front());
    test_support::run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Rig rig(ex, "127.0.0.1");
      const char* listen = "127.0.0.1";
      co_await rig.start(c.network, listen, false);
      EXPECT_EQ(rig.tunnel->handles_tcp(), c.tcp_open);
      EXPECT_EQ(rig.tunnel->handles_udp(), c.udp_open);
      // A side that is off completes at once with success; one that is on
      // keeps running.
      EXPECT_EQ(rig.tcp_result.has_value(), !c.tcp_open);
      EXPECT_EQ(rig.udp_result.has_value(), !c.udp_open);
      EXPECT_TRUE(!rig.tcp_result || rig.tcp_result->has_value());
      EXPECT_TRUE(!rig.udp_result || rig.udp_result->has_value());
      tcp::socket probe(ex);
      const tcp::endpoint probe_to(ip("127.0.0.1"), rig.port);
      auto [cec] = co_await probe.async_connect(probe_to, asio::as_tuple(use_awaitable));
      EXPECT_EQ(!cec, c.tcp_open);
      // Binding the port for UDP works exactly when the tunnel holds none.
      udp::socket taken(ex);
      taken.open(udp::v4());
      boost::system::error_code bec;
      taken.bind(udp::endpoint(ip("127.0.0.1"), rig.port), bec);
      EXPECT_EQ(!bec, !c.udp_open);
      rig.stop();
    }());
  }
}

TEST(TunnelInbound, UdpNameDestinationRepliesAreRefused) {
  test_support::run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = bind_udp_socket(ex, SocketAddr{ip("127.0.0.1"), 0});
    EXPECT_TRUE(socket.has_value());
    if (!socket) co_return;
    ZaviraDatagram channel(std::move(*socket), SocksAddr(ip("127.0.0.1"), 9), true);
    stream::UdpPacket packet;
    packet.data = bytes("x");
    packet.dst_addr = SocksAddr::domain("client.test", 5000).value();
    auto sent = co_await channel.send_to(std::move(packet));
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error().message(), "UdpPacket dst_src MUSTBE IpAddr instead of Domain");
    }
    co_await channel.close();
    auto ended = co_await channel.recv_from();
    EXPECT_FALSE(ended.has_value());
  }());
}

// The same-host check needs a client on another host: a client namespace
// joined to the tunnel's namespace by a veth link.
TEST(TunnelInbound, WithoutAllowLanOnlyClientsOfThisHostAreForwarded) {
  if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto net = platform::testing::TwoPathNetwork::create();
  if (!net) GTEST_SKIP() << "cannot build the test network: " << net.error();
  // The test thread lives in the server namespace: echo servers, tunnel
  // and DIRECT's sockets are all made there.
  platform::testing::EnterNamespace in_server(net->server);
  ASSERT_TRUE(in_server.ok()) << in_server.error();
  const char* kServerLink = "10.201.1.2";

  for (bool allow_lan : {false, true}) {
    SCOPED_TRACE(allow_lan ? "allow-LAN on" : "allow-LAN off");
    test_support::run([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Rig rig(ex, "127.0.0.1");
      align_udp_echo(rig, "127.0.0.1");
      const std::vector<std::string> network{"tcp", "udp"};
      const char* listen = "0.0.0.0";
      co_await rig.start(network, listen, allow_lan);
      const tcp::endpoint tunnel_tcp(ip(kServerLink), rig.port);
      const udp::endpoint tunnel_udp(ip(kServerLink), rig.port);

      // From the other host.
      tcp::socket lan_tcp(ex);
      udp::socket lan_udp(ex);
      {
        platform::testing::EnterNamespace in_client(net->client);
        EXPECT_TRUE(in_client.ok()) << in_client.error();
        lan_tcp.open(tcp::v4());
        lan_udp.open(udp::v4());
        lan_udp.bind(udp::endpoint(udp::v4(), 0));
      }
      const Bytes lan_bytes = bytes("lan client");
      const Bytes lan_payload = bytes("lan datagram");
      const std::chrono::milliseconds lan_wait = allow_lan ? 3000ms : 300ms;
      auto lan_stream = co_await tcp_exchange(lan_tcp, tunnel_tcp, lan_bytes);
      auto lan_datagram = co_await udp_exchange(lan_udp, tunnel_udp, lan_payload, lan_wait);
      EXPECT_EQ(lan_stream == lan_bytes, allow_lan);
      EXPECT_EQ(lan_datagram.has_value(), allow_lan);

      // This host, through its own link address and through loopback: a
      // refused LAN client did not end the TCP side.
      for (const char* local : std::array<const char*, 2>{kServerLink, "127.0.0.1"}) {
        tcp::socket own_tcp(ex);
        own_tcp.open(tcp::v4());
        own_tcp.bind(tcp::endpoint(ip(local), 0));
        const Bytes own_bytes = bytes("own");
        const tcp::endpoint own_tcp_to(ip(local), rig.port);
        auto own_stream = co_await tcp_exchange(own_tcp, own_tcp_to, own_bytes);
        EXPECT_EQ(own_stream, own_bytes) << local;
        udp::socket own_udp(ex, udp::endpoint(ip(local), 0));
        const udp::endpoint own_udp_to(ip(local), rig.port);
        auto own_datagram = co_await udp_exchange(own_udp, own_udp_to, own_bytes);
        EXPECT_TRUE(own_datagram && own_datagram->first == own_bytes) << local;
      }
      EXPECT_FALSE(rig.tcp_result.has_value());
      rig.stop();
    }());
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::zavira
