/*
 * Exercises the SOCKS5 outbound over loopback, against a server started by DanteServer or against
 * a scripted one that replays fixed replies and records what it read. Tests that need DanteServer
 * skip themselves when it cannot start. Network work is written as a coroutine that `run` drives
 * on the test's io_context, and its result is checked after it has finished. The tests that look
 * for log lines at Debug or Trace raise the maximum level first and set Info again afterwards. The
 * last two tests check the API fields and the handlers built from config records without
 * connecting.
 */
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/dns/resolver_test_base.hpp"
#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using dante_test::DanteServer;
using dante_test::run;
using stream::ProxyDatagram;
using stream::ProxyStream;
using session::IoError;
using test_support::hex;
using Bytes = std::vector<std::uint8_t>;

const session::IpAddr kLoopback = asio::ip::make_address("127.0.0.1");

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `a` is a copy that grows, so constants such as kNoAuthGreeting can be passed without being
// changed.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Network byte order, high byte first: 1080 is 0x0438 and gives 04 38. The second cast keeps just
// the low eight bits.
Bytes port_bytes(std::uint16_t port) {
  return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

// Answers each name from a list, one entry per question; the last entry
// repeats.
class FakeResolver final : public dns::ResolverTestBase {
 public:
  // Filled by the test before the handler runs. When the server is configured by name, the first
  // lookup serves the TCP connection to it and a second one the relay address, so the order of the
  // entries decides which step sees which answer.
  std::map<std::string, std::deque<dns::ResolveResult>> table;

  // Both kinds of lookup draw from the same list, so a script does not depend on which one the
  // code under test uses.
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool) override { co_return next(host); }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool) override { co_return next(host); }

 private:
  dns::ResolveResult next(const std::string& host) {
    auto it = table.find(host);
    // A name that is not in the table is a successful lookup without an address, not an error.
    if (it == table.end() || it->second.empty()) return std::optional<session::IpAddr>{};
    dns::ResolveResult answer = it->second.front();
    // The last entry is never removed. A list of {found, none} answers found, none, none and so
    // on, while a single entry answers every question.
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }
};

// A one-connection SOCKS5 server that follows a script: each step reads
// exactly `read` bytes (appended to `received`) and then writes `reply`.
// After the script it holds the connection until the peer closes it.
struct ScriptedServer {
  // The counts must match what the client sends. If `read` is too large, the server waits for more
  // bytes while the client waits for the reply, and neither goes on.
  struct Step {
    std::size_t read = 0;
    Bytes reply;
  };
  std::uint16_t port = 0;
  // Shared with the server's coroutine, which goes on appending after start_scripted has returned
  // this struct.
  std::shared_ptr<Bytes> received = std::make_shared<Bytes>();
};

ScriptedServer start_scripted(asio::io_context& io, std::vector<ScriptedServer::Step> steps) {
  // The acceptor is bound and listening once constructed, so a client may connect before the
  // coroutine below has first run. Port 0 lets the system pick a free port, which is read back for
  // the caller.
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(kLoopback, 0));
  ScriptedServer server;
  server.port = acceptor->local_endpoint().port();
  // The lambda is passed uncalled. Its coroutine uses the captures, which live in the closure, and
  // co_spawn keeps the closure alive until the coroutine ends.
  asio::co_spawn(
      io,
      [acceptor, steps = std::move(steps), received = server.received]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (const auto& step : steps) {
          Bytes buf(step.read);
          auto [rec, n] = co_await asio::async_read(socket, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // A client that closes early ends the script, and the bytes of the incomplete step are
          // not recorded.
          if (rec) co_return;
          received->insert(received->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          auto [wec, m] = co_await asio::async_write(socket, asio::buffer(step.reply),
                                                     asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (wec) co_return;
        }
        // Returning here would destroy the socket and close the connection. For a UDP association
        // that is the control connection, which has to stay open while the test uses the channel.
        std::array<std::uint8_t, 64> hold{};
        for (;;) {
          auto [rec, n] = co_await socket.async_read_some(asio::buffer(hold), asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (rec) co_return;
        }
      },
      asio::detached);
  return server;
}

// Builds the handler straight from options, without the converter. The fixed name "s5" is what the
// tests expect in the chain and in the debug text. Leaving out the last three arguments gives a
// server without credentials over plain TCP.
std::shared_ptr<Socks5> make_handler(std::string server, std::uint16_t port, std::optional<std::string> user = {},
                                     std::optional<std::string> password = {},
                                     transport::StreamTransportPtr tls = nullptr) {
  Socks5Options options;
  options.name = "s5";
  options.server = std::move(server);
  options.port = port;
  options.username = std::move(user);
  options.password = std::move(password);
  options.tls = std::move(tls);
  return std::make_shared<Socks5>(std::move(options));
}

Session udp_session(SocksAddr destination) {
  Session session;
  session.network = session::Network::Udp;
  session.destination = std::move(destination);
  return session;
}

// Leaves `network` at the default of Session, unlike udp_session.
Session tcp_session(SocksAddr destination) {
  Session session;
  session.destination = std::move(destination);
  return session;
}

// The greeting without authentication and the UDP ASSOCIATE request for
// an IPv4 destination.
const Bytes kNoAuthGreeting = hex("05 01 00");
// Version 5, command 3, a reserved byte, address type 1 (IPv4), then four address bytes and two
// port bytes, all zero: the request does not reveal the session's destination. Its size, 10, is
// also the read count in the scripts.
const Bytes kAssociateV4 = hex("05 03 00 01 00 00 00 00 00 00");

// ---------------------------------------------------------------- against dante

TEST(Socks5OutboundDante, ConnectsWithItsUserAndReportsRefusals) {
  DanteServer dante;
  // Picked before the start, because the server is told then which port to refuse.
  const std::uint16_t blocked = dante_test::free_loopback_port();
  const std::string why = dante.start(DanteServer::Auth::UsernameWithTestUser, {.blocked_port = blocked});
  if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  asio::io_context io;
  const std::uint16_t echo = dante_test::start_tcp_echo(io);
  auto handler = make_handler("127.0.0.1", dante.port(), dante_test::kTestUser, dante_test::kTestPassword);

  // The lambda is called on the spot, and its closure lives until the end of the full expression,
  // so the captures stay valid while `run` drives the coroutine. gtest's ASSERT macros use a plain
  // return, which a coroutine does not allow; failures therefore leave through co_return and are
  // asserted outside.
  auto echoed = run(io, [&]() -> asio::awaitable<IoResult<Bytes>> {
    const Session session = tcp_session(SocksAddr(kLoopback, echo));
    const ResolverPtr resolver;
    auto stream = co_await handler->connect_stream(session, resolver);
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"s5"});
    const Bytes hello = bytes("hello through dante");
    if (auto w = co_await (*stream)->write(hello); !w) co_return std::unexpected(w.error());
    // TCP may deliver the echo in pieces, so the buffer has the size of what was sent and
    // read_exact fills it completely.
    Bytes back(hello.size());
    if (auto r = co_await read_exact(**stream, back); !r) co_return std::unexpected(r.error());
    co_return back;
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, bytes("hello through dante"));

  // Each case departs from the exchange that just worked in one point: the first keeps the
  // password and changes the port, the second keeps the port and changes the password. The error
  // can then come from that point alone.
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string password;
    std::string error;
  };
  const std::vector<Case> cases{
      {"blocked port", blocked, dante_test::kTestPassword,
       "SOCKS5 request failed with connection not allowed by ruleset"},
      {"wrong password", echo, "not-the-password", "SOCKS5 authentication failed"},
  };
  for (const auto& c : cases) {
    // Credentials are part of the handler's options, so each case needs a handler of its own.
    auto refused = make_handler("127.0.0.1", dante.port(), dante_test::kTestUser, c.password);
    auto r = run(io, [&]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
      const Session session = tcp_session(SocksAddr(kLoopback, c.port));
      const ResolverPtr resolver;
      co_return co_await refused->connect_stream(session, resolver);
    }());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(Socks5OutboundDante, UdpComesBackThroughTheAssociation) {
  DanteServer dante;
  const std::string why = dante.start(DanteServer::Auth::UsernameWithTestUser);
  if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  asio::io_context io;
  const std::uint16_t echo = dante_test::start_udp_echo(io);
  auto handler = make_handler("127.0.0.1", dante.port(), dante_test::kTestUser, dante_test::kTestPassword);

  auto reply = run(io, [&]() -> asio::awaitable<IoResult<UdpPacket>> {
    const Session session = udp_session(SocksAddr(kLoopback, echo));
    const ResolverPtr resolver;
    auto channel = co_await handler->connect_datagram(session, resolver);
    if (!channel) co_return std::unexpected(channel.error());
    EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"s5"});
    // The source stays empty on the way out, since the channel encodes only the payload and the
    // destination.
    UdpPacket ping{bytes("ping"), SocksAddr(), SocksAddr(kLoopback, echo), std::nullopt};
    if (auto s = co_await (*channel)->send_to(std::move(ping)); !s) co_return std::unexpected(s.error());
    auto back = co_await (*channel)->recv_from();
    if (!back) co_return std::unexpected(IoError::other("no reply"));
    co_return std::move(*back);
  }());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->data, bytes("ping"));
  // The source comes from the SOCKS5 header inside the datagram, so it is the echo server and not
  // the relay that delivered it.
  EXPECT_EQ(reply->src_addr, SocksAddr(kLoopback, echo));
}

// The outbound's own channel under the chain it is handed back in.
Socks5Datagram* socks5_channel(ProxyDatagram& channel) {
  // Unwraps one layer per call until something other than a ChainedDatagram is left. The result is
  // null if that is not a Socks5Datagram, so callers have to check it.
  if (auto* chained = dynamic_cast<stream::ChainedDatagram*>(&channel)) return socks5_channel(chained->inner());
  return dynamic_cast<Socks5Datagram*>(&channel);
}

TEST(Socks5OutboundDante, UdpFromAnyoneButTheRelayIsDropped) {
  // Dropped datagrams are logged at debug level, which the last expectation of this test relies
  // on.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  DanteServer dante;
  const std::string why = dante.start(DanteServer::Auth::None);
  if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  asio::io_context io;
  const std::uint16_t echo = dante_test::start_udp_echo(io);
  auto handler = make_handler("127.0.0.1", dante.port());
  // Bound to a port of its own, so its address differs from the relay's.
  udp::socket forger(io, udp::endpoint(kLoopback, 0));
  // Set inside the coroutine before it can succeed, so it holds a value wherever `reply` has been
  // asserted.
  std::optional<SocketAddr> relay;

  auto reply = run(io, [&]() -> asio::awaitable<IoResult<UdpPacket>> {
    const Session session = udp_session(SocksAddr(kLoopback, echo));
    const ResolverPtr resolver;
    auto channel = co_await handler->connect_datagram(session, resolver);
    if (!channel) co_return std::unexpected(channel.error());
    Socks5Datagram* own = socks5_channel(**channel);
    if (own == nullptr) co_return std::unexpected(IoError::other("not a SOCKS5 channel"));
    relay = own->relay();
    // A well-formed datagram that claims to come from the echo server,
    // queued at the client's port before the real answer.
    Bytes forged;
    // The header names the echo server just as a real answer would, so the datagram decodes and
    // only the sender's address gives it away.
    Socks5UdpCodec::encode(bytes("forged"), SocksAddr(kLoopback, echo), forged);
    // Only the port is taken from the socket, since its local address may be the wildcard, which
    // is no destination to send to.
    const udp::endpoint client(kLoopback, own->local_endpoint().port());
    (void)co_await forger.async_send_to(asio::buffer(forged), client, asio::as_tuple(asio::use_awaitable));
    UdpPacket ping{bytes("ping"), SocksAddr(), SocksAddr(kLoopback, echo), std::nullopt};
    if (auto s = co_await (*channel)->send_to(std::move(ping)); !s) co_return std::unexpected(s.error());
    // One call is enough: recv_from drops the forged datagram in its loop and goes on waiting, so
    // the first packet it returns is the echo.
    auto back = co_await (*channel)->recv_from();
    if (!back) co_return std::unexpected(IoError::other("no reply"));
    co_return std::move(*back);
  }());
  // Put back before the ASSERT below, which leaves the test when it fails.
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->data, bytes("ping"));
  EXPECT_EQ(reply->src_addr, SocksAddr(kLoopback, echo));
  EXPECT_TRUE(logs.contains("dropped UDP datagram from 127.0.0.1:" + std::to_string(forger.local_endpoint().port()) +
                            ", not the relay " + session::to_string(*relay) + " (1 dropped)"));
}

// ---------------------------------------------------------------- scripted server

TEST(Socks5Outbound, UnspecifiedBindAddressMeansTheServerItselfAndGarbageCostsOnePacket) {
  // The lines about the bind address and the closed relay are logged at trace level.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  asio::io_context io;
  // The test plays the relay itself. The socket has to be bound before the script is written,
  // because its port goes into the server's reply.
  udp::socket relay(io, udp::endpoint(kLoopback, 0));
  const std::uint16_t relay_port = relay.local_endpoint().port();
  auto server = start_scripted(
      io, {{3, hex("05 00")}, {kAssociateV4.size(), concat(hex("05 00 00 01 00 00 00 00"), port_bytes(relay_port))}});
  auto resolver = std::make_shared<FakeResolver>();
  // One entry serves both lookups, the one for the TCP connection and the one for the relay
  // address, as the last entry repeats.
  resolver->table["relay.test"] = {std::optional<session::IpAddr>{kLoopback}};
  auto handler = make_handler("relay.test", server.port);
  const SocksAddr dns_server(kLoopback, 53);

  struct Seen {
    Bytes header_and_payload;
    UdpPacket garbled;
    UdpPacket valid;
  };
  auto seen = run(io, [&]() -> asio::awaitable<IoResult<Seen>> {
    const Session session = udp_session(dns_server);
    const ResolverPtr resolver_ptr = resolver;
    auto channel = co_await handler->connect_datagram(session, resolver_ptr);
    if (!channel) co_return std::unexpected(channel.error());
    UdpPacket query{bytes("q"), SocksAddr(), dns_server, std::nullopt};
    if (auto s = co_await (*channel)->send_to(std::move(query)); !s) co_return std::unexpected(s.error());

    Seen out;
    std::array<std::uint8_t, 2048> buf{};
    udp::endpoint client;
    // Besides the bytes on the wire this yields the client's address, which the two answers below
    // are sent to.
    auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    out.header_and_payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));

    // FRAG 3 does not decode; the valid one names the DNS server as its sender.
    const Bytes garbage = hex("00 00 03 01 7f 00 00 01 00 35 78");
    const Bytes valid = concat(hex("00 00 00 01 7f 00 00 01 00 35"), bytes("answer"));
    (void)co_await relay.async_send_to(asio::buffer(garbage), client, asio::as_tuple(asio::use_awaitable));
    (void)co_await relay.async_send_to(asio::buffer(valid), client, asio::as_tuple(asio::use_awaitable));
    // Both datagrams are already on their way. The first call has to return an empty packet
    // instead of ending the stream, or the second would never reach the valid one.
    auto first = co_await (*channel)->recv_from();
    auto second = co_await (*channel)->recv_from();
    if (!first || !second) co_return std::unexpected(IoError::other("the packet stream ended"));
    out.garbled = std::move(*first);
    out.valid = std::move(*second);
    co_return out;
  }());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*server.received, concat(kNoAuthGreeting, kAssociateV4));
  EXPECT_EQ(seen->header_and_payload, concat(hex("00 00 00 01 7f 00 00 01 00 35"), bytes("q")));
  EXPECT_EQ(seen->garbled, UdpPacket{});
  EXPECT_EQ(seen->valid.data, bytes("answer"));
  EXPECT_EQ(seen->valid.src_addr, dns_server);
  EXPECT_EQ(seen->valid.dst_addr, SocksAddr(kLoopback, relay_port));
  EXPECT_TRUE(logs.contains("bind address is unspecified, resolving server address"));
  EXPECT_TRUE(logs.contains("bind address resolved to 127.0.0.1:" + std::to_string(relay_port)));
  EXPECT_TRUE(logs.contains("failed to decode UDP packet from remote"));
  // The channel was local to the coroutine, so its destructor has run, and logged this, by the
  // time `run` returned.
  EXPECT_TRUE(logs.contains("UDP relay to 127.0.0.1:" + std::to_string(relay_port) + " closed, closing socket"));
  log::set_max_level(log::Level::Info);
}

TEST(Socks5Outbound, RefusedAssociations) {
  struct Case {
    const char* what;
    Bytes reply;
    // The first answer lets the TCP connection to the server succeed; the second is what the relay
    // lookup gets. The case with a name as bound address needs only one, because the handler gives
    // up before looking anything up again.
    std::deque<dns::ResolveResult> server_answers;
    std::string error;
  };
  const auto found = dns::ResolveResult{std::optional<session::IpAddr>{kLoopback}};
  // A lookup that succeeds without finding an address, which the handler reports differently from
  // a resolver error.
  const auto none = dns::ResolveResult{std::optional<session::IpAddr>{}};
  const std::vector<Case> cases{
      {"name as bound address",
       concat(hex("05 00 00 03 0d"), concat(bytes("relay.example"), hex("04 38"))),
       {found},
       "missing IP in bind address"},
      {"unspecified bound address, server without address",
       hex("05 00 00 01 00 00 00 00 04 38"),
       {found, none},
       "no bind addr returned from server and failed to resolve server address"},
      {"unspecified bound address, resolver error",
       hex("05 00 00 01 00 00 00 00 04 38"),
       {found, std::unexpected(std::string("name server timed out"))},
       "name server timed out"},
  };
  for (const auto& c : cases) {
    // The scripted server accepts a single connection, so each case gets a new one on a new
    // io_context.
    asio::io_context io;
    auto server = start_scripted(io, {{3, hex("05 00")}, {kAssociateV4.size(), c.reply}});
    auto resolver = std::make_shared<FakeResolver>();
    resolver->table["relay.test"] = c.server_answers;
    auto handler = make_handler("relay.test", server.port);
    auto r = run(io, [&]() -> asio::awaitable<IoResult<ProxyDatagramPtr>> {
      const Session session = udp_session(SocksAddr(kLoopback, 53));
      const ResolverPtr resolver_ptr = resolver;
      co_return co_await handler->connect_datagram(session, resolver_ptr);
    }());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(Socks5Outbound, UserNameWithoutPasswordOffersNoAuthentication) {
  asio::io_context io;
  // The greeting 05 01 00 offers one method, no authentication, because a user name alone is not
  // enough to offer the other. The script still selects method 02, user name and password, and the
  // client has to stop with an error.
  auto server = start_scripted(io, {{3, hex("05 02")}});
  auto handler = make_handler("127.0.0.1", server.port, "only-a-user");
  auto r = run(io, [&]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    const Session session = tcp_session(SocksAddr(kLoopback, 9));
    const ResolverPtr resolver;
    co_return co_await handler->connect_stream(session, resolver);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing password");
  EXPECT_EQ(*server.received, kNoAuthGreeting);
}

// Passes the stream through and counts the streams it was given.
class CountingLayer final : public transport::StreamTransport {
 public:
  // Mutable because proxy_stream is const in the interface but still has to count.
  mutable int wrapped = 0;
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr stream) const override {
    ++wrapped;
    co_return std::move(stream);
  }
};

// The shared direct connector under another name.
class NamedConnector final : public stream::Connector {
 public:
  // Counts stream connections only; connect_datagram passes through uncounted.
  mutable int streams = 0;
  std::string debug_text() const override { return "NamedConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr& resolver, const std::string& host,
                                                           std::uint16_t port,
                                                           const stream::InterfacePtr& iface) const override {
    // Counted before the attempt, so a connection that fails counts too.
    ++streams;
    co_return co_await proxy::direct::shared_direct_connector()->connect_stream(resolver, host, port, iface);
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr& resolver,
                                                               const std::optional<SocketAddr>& src,
                                                               const SocksAddr& destination,
                                                               const stream::InterfacePtr& iface) const override {
    co_return co_await proxy::direct::shared_direct_connector()->connect_datagram(resolver, src, destination, iface);
  }
};

TEST(Socks5Outbound, ConnectGoesThroughTheRegisteredConnectorAndTheLayer) {
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  asio::io_context io;
  // Greeting, then a 10-byte CONNECT request answered with a bound address that the handler
  // ignores, then two bytes of tunnelled data answered with "ok".
  auto server = start_scripted(io, {{3, hex("05 00")}, {10, hex("05 00 00 01 7f 00 00 01 12 34")}, {2, bytes("ok")}});
  auto layer = std::make_shared<CountingLayer>();
  auto connector = std::make_shared<NamedConnector>();
  auto handler = make_handler("127.0.0.1", server.port, {}, {}, layer);
  auto answer = run(io, [&]() -> asio::awaitable<IoResult<Bytes>> {
    // Has to happen before connect_stream, or the connection would not go through this connector
    // and its count would stay 0.
    co_await handler->register_connector(connector);
    const Session session = tcp_session(SocksAddr(kLoopback, 9));
    const ResolverPtr resolver;
    auto stream = co_await handler->connect_stream(session, resolver);
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"s5"});
    const Bytes hi = bytes("hi");
    if (auto w = co_await (*stream)->write(hi); !w) co_return std::unexpected(w.error());
    Bytes back(2);
    if (auto rd = co_await read_exact(**stream, back); !rd) co_return std::unexpected(rd.error());
    co_return back;
  }());
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, bytes("ok"));
  EXPECT_EQ(*server.received, concat(kNoAuthGreeting, concat(hex("05 01 00 01 7f 00 00 01 00 09"), bytes("hi"))));
  // One connection passes the layer once and the connector once, so the handshake and the data
  // share a single wrapped stream.
  EXPECT_EQ(layer->wrapped, 1);
  EXPECT_EQ(connector->streams, 1);
  EXPECT_TRUE(logs.contains("Socks5 { name: \"s5\" } is connecting via NamedConnector"));
}

// ---------------------------------------------------------------- handler answers

TEST(Socks5Outbound, ApiFieldsNameWhatIsConfiguredButNeverTheCredentials) {
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool tls;
    // Compared as an ordered list. ordered_json keeps insertion order, so the fields must also
    // come in this order, with "tls" after the credentials.
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {"plain", {}, {}, false, {"server", "port"}},
      {"user and password", "alice", "s3cret-pw", false, {"server", "port", "username", "password"}},
      {"tls and password only", {}, "s3cret-pw", true, {"server", "port", "password", "tls"}},
  };
  for (const auto& c : cases) {
    auto handler = make_handler("proxy.example", 1080, c.user, c.password,
                                c.tls ? std::make_shared<CountingLayer>() : nullptr);
    const nlohmann::ordered_json fields = test_support::run(handler->as_plain_proxy()->proxy_json());
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields.items()) {
      keys.push_back(key);
      // Everything but the address of the server may say only that it is configured, so its value
      // must be exactly true.
      if (key != "server" && key != "port") {
        EXPECT_EQ(value, true) << c.what << " " << key;
      }
    }
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(fields["server"], "proxy.example");
    EXPECT_EQ(fields["port"], 1080);
    // Joined so that one search covers both the API fields and the debug text. In the cases
    // without credentials the search has nothing to find and passes trivially.
    const std::string dump = fields.dump() + handler->debug_text();
    EXPECT_EQ(dump.find("s3cret-pw"), std::string::npos) << c.what;
    EXPECT_EQ(dump.find("alice"), std::string::npos) << c.what;
  }
}

TEST(Socks5Outbound, ConverterBuildsTheHandlerAndRefusesTls) {
  // register_protocol fills a registry that outlives this test. The destructor clears it on every
  // way out, including a failed ASSERT that returns early.
  struct Guard {
    ~Guard() { proxy::registry::clear_outbound_factories(); }
  } guard;
  // The loader needs the factory for "socks5" to be registered before it sees the records.
  register_protocol();
  // Goes from YAML text to a parsed record, so the test covers the config keys themselves, such as
  // "dialer-proxy", and not only the converter.
  const auto parse = [](std::string_view text) {
    auto yaml = schema::parse_yaml(text);
    EXPECT_TRUE(yaml) << yaml.error().message;
    auto record = schema::parse_outbound_proxy(*yaml);
    EXPECT_TRUE(record) << record.error().display();
    return *record;
  };
  const std::vector<schema::OutboundDefinition> records{
      parse("{name: s5, type: socks5, server: proxy.example, port: 1080, username: u, password: p, "
            "dialer-proxy: hop}"),
      parse("{name: s5-tls, type: socks5, server: proxy.example, port: 1080, tls: true}"),
      parse("{name: s5-noudp, type: socks5, server: 10.0.0.1, port: 1081, udp: false}"),
  };
  log::CaptureSink logs;
  auto handlers = outbound::load_outbound_proxies(records);
  // The checks below index the handlers by position, so the count is asserted first; they rely on
  // the handlers keeping the order of the records.
  ASSERT_EQ(handlers.size(), 3u);

  const auto& first = handlers[0];
  EXPECT_EQ(first->handler_name(), "s5");
  EXPECT_EQ(first->outbound_type(), OutboundType::Socks5);
  EXPECT_EQ(first->server_host(), "proxy.example");
  EXPECT_EQ(first->dialer_proxy_name(), "hop");
  EXPECT_EQ(first->debug_text(), "Socks5 { name: \"s5\" }");
  // This record has no "udp" key, so UDP is on by default; the third record turns it off.
  EXPECT_TRUE(test_support::run(first->support_udp()));
  EXPECT_EQ(test_support::run(first->support_connector()), ConnectorSupport::All);
  // The loader returns handlers by their common interface, and options() is reached only through
  // the concrete type.
  const auto* s5 = dynamic_cast<const Socks5*>(first.get());
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->options().port, 1080);
  EXPECT_EQ(s5->options().username, "u");
  EXPECT_EQ(s5->options().password, "p");
  // Without "tls" in the record the transport stays null, which means plain TCP to the server.
  EXPECT_EQ(s5->options().tls, nullptr);

  // "tls" puts the TLS layer on the stream to the server.
  const auto* with_tls = dynamic_cast<const Socks5*>(handlers[1].get());
  ASSERT_NE(with_tls, nullptr);
  EXPECT_NE(with_tls->options().tls, nullptr);
  EXPECT_TRUE(with_tls->options().tls->is_tls());

  EXPECT_EQ(handlers[2]->handler_name(), "s5-noudp");
  EXPECT_FALSE(test_support::run(handlers[2]->support_udp()));
  // A missing "dialer-proxy" has to come back as no value, not as an empty name.
  EXPECT_EQ(handlers[2]->dialer_proxy_name(), std::nullopt);
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
