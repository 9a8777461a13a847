/*
 * Runs a mixed inbound on local ports and checks what clients get back, what reaches the handoff
 * and the dispatcher, and what is logged. Listener starts the inbound as a task on an io_context,
 * and run drives that same context until the given client coroutine is done, so the server side
 * makes progress only while a run call is active. RecordingHandoff and EchoDispatcher keep what
 * they were given for checks afterwards. Effects that may come after the client has finished, such
 * as a log line, are awaited with until.
 */
#include "engine/proxy/mixed/mixed_inbound.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/inbound_test_support.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/proxy/mixed/standard_handoff.hpp"
#include "engine/proxy/socks/socks5_server.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::mixed {
namespace {

using namespace inbound::test_support;
namespace asio = boost::asio;
using asio::ip::tcp;
using session::SocksAddr;

SocketAddr sa(std::string_view ip, std::uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

// Port 0 lets the system choose. The acceptor closes on return, which leaves the port for the
// listener to bind. An address that cannot be bound throws, and the dual-stack test turns that
// into a skip.
std::uint16_t free_port(std::string_view ip) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
  return a.local_endpoint().port();
}


// Stands in for the dispatcher: keeps each session and echoes the stream.
class EchoDispatcher final : public inbound::InboundDispatcher {
 public:
  asio::awaitable<void> dispatch_stream(session::Session session, stream::ProxyStreamPtr stream) const override {
    // Stored before the echo starts, so a test can look at the session while its connection is
    // still open.
    sessions.push_back(session);
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) co_return;
      if (!co_await stream->write(std::span(buf).first(*n))) co_return;
    }
  }
  asio::awaitable<inbound::FlowCloseHandle> dispatch_datagram(session::Session,
                                                              stream::ProxyDatagramPtr) const override {
    co_return inbound::FlowCloseHandle{};
  }
  // Mutable because the dispatch methods are const in the interface.
  mutable std::vector<session::Session> sessions;
};

// Stands in for the SOCKS5 and HTTP inbounds. SOCKS5 runs the real
// handshake and answers CONNECT as the inbound does; HTTP reads to the end
// and answers "http:" with every byte it got, so a test sees that the
// stream arrived untouched.
class RecordingHandoff final : public MixedHandoff {
 public:
  asio::awaitable<IoResult<void>> socks5(TcpStreamPtr stream, session::Session session,
                                         LocalConnectionContext context) const override {
    ++socks5_calls;
    auto request = co_await socks::socks5_server_handshake(*stream, session.source.ip, *context.authenticator);
    // Nothing is written here on a refusal, because the handshake has already answered: the BIND
    // case below gets its 05 07 reply on this path.
    if (!request) co_return std::unexpected(request.error());
    // Asked for while the stream is still owned here; dispatch_stream takes it away further down.
    auto local = stream->local_addr();
    if (!local) co_return std::unexpected(local.error());
    Bytes reply;
    socks::write_socks5_reply(socks::kRepSucceeded, session::SocksAddr(*local), reply);
    if (auto w = co_await stream->write(reply); !w) co_return w;
    // mixed_connection leaves the destination unset, since the target is not known until the
    // handshake has read the request.
    session.destination = request->destination;
    co_await context.dispatcher->dispatch_stream(std::move(session), std::move(stream));
    co_return IoResult<void>{};
  }

  asio::awaitable<void> http(TcpStreamPtr stream, SocketAddr src, LocalConnectionContext context) const override {
    http_sources.push_back(src);
    http_marks.push_back(context.fw_mark);
    Bytes got = text("http:");
    std::array<std::uint8_t, 256> buf{};
    // Answers after the client has ended its sending side. A client that kept it open and waited
    // for the answer would wait on this loop while the loop waited on it, so exchange shuts down
    // its side before it reads.
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    (void)co_await stream->write(got);
  }

  mutable int socks5_calls = 0;
  mutable std::vector<SocketAddr> http_sources;
  mutable std::vector<std::optional<std::uint32_t>> http_marks;
};

struct Exchange {
  Bytes answer;
  SocketAddr client;  // the client's own address
};

// Connects (from `source` when given), sends `bytes`, ends its sending side
// and reads until the server closes; a reset counts as the close.
asio::awaitable<IoResult<Exchange>> exchange(SocketAddr server, Bytes bytes,
                                             std::optional<asio::ip::address> source = std::nullopt) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Opened by hand because bind needs an open socket, and its family must match the server's
  // address.
  socket.open(server.ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  // Port 0 fixes the address the server sees and leaves the port to the system.
  if (!ec && source) socket.bind(tcp::endpoint(*source, 0), ec);
  if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
  auto [cec] = co_await socket.async_connect(stream::to_tcp_endpoint(server), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(session::IoError::from_error_code(cec));
  stream::TcpStream stream(std::move(socket));
  // Taken after the connect, when the system has settled the address and port; tests look for it
  // in log lines.
  Exchange out{{}, *stream.local_addr()};
  if (auto w = co_await stream.write(bytes); !w) co_return std::unexpected(w.error());
  (void)co_await stream.shutdown();
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    out.answer.insert(out.answer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// One mixed inbound with its listener task on `io`.
struct Listener {
  Listener(asio::io_context& io, SocketAddr addr, bool allow_lan, std::optional<std::uint32_t> mark = std::nullopt,
           inbound::ClientDeadlines deadlines = {})
      : inbound(
            std::make_shared<MixedInbound>(mark, addr, dispatcher, std::make_shared<NoAuth>(), allow_lan, handoff)) {
    // Set before the task is spawned, so that the first connection already gets these limits.
    inbound->set_client_deadlines(deadlines);
    // The handler keeps a pointer to this Listener and the task is tied to its stop signal. The
    // io_context must therefore not run on after a Listener is gone, unless its task has ended
    // first.
    asio::co_spawn(io, inbound->listen_tcp(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [this](std::exception_ptr, IoResult<void> r) { result = std::move(r); }));
  }

  // Declared ahead of inbound because members are initialized in declaration order and the
  // constructor passes both of these to the inbound.
  std::shared_ptr<EchoDispatcher> dispatcher = std::make_shared<EchoDispatcher>();
  std::shared_ptr<RecordingHandoff> handoff = std::make_shared<RecordingHandoff>();
  std::shared_ptr<MixedInbound> inbound;
  asio::cancellation_signal stop;
  // Empty while the listener task runs; holds its outcome once the task has ended.
  std::optional<IoResult<void>> result;
};

// Lets the io_context run until `done` holds (bounded).
asio::awaitable<bool> until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 1000 waits of 5 ms give a limit of about five seconds. The condition is tested before each
  // wait, so one that already holds costs no time, and the waits let the other tasks on the same
  // io_context run.
  for (int i = 0; i < 1000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

class MixedInboundTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  log::CaptureSink logs_;
};

TEST_F(MixedInboundTest, AnswersRawBytesByFirstByte) {
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  Listener listener(io_, addr, false, 7);
  const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
  struct Case {
    std::string_view name;
    Bytes sent;
    Bytes answer;
  };
  // Each answer is compared as a whole. In the BIND case greeting and request go out in one piece,
  // so the answer is the method choice 05 00 followed directly by the ten-byte refusal that starts
  // with 05 07.
  const std::vector<Case> cases{
      {"no methods: closed without an answer", hex("05 00"), {}},
      {"BIND refused", hex("05 01 00 05 02 00 01 7f 00 00 01 00 50"), hex("05 00 05 07 00 01 00 00 00 00 00 00")},
      {"no acceptable method", hex("05 01 02"), hex("05 ff")},
      {"SOCKS4 goes to HTTP", hex("04 01 00 50 7f 00 00 01 00"),
       cat({text("http:"), hex("04 01 00 50 7f 00 00 01 00")})},
      {"HTTP CONNECT", text(connect), text("http:" + connect)},
  };
  for (const auto& c : cases) {
    auto out = run(io_, exchange(addr, c.sent));
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->answer, c.answer) << c.name;
  }
  // The first three cases start with 05; the SOCKS4 bytes and the CONNECT line start with
  // something else and make up the two HTTP calls. None of the SOCKS5 cases gets as far as a
  // dispatched session.
  EXPECT_EQ(listener.handoff->socks5_calls, 3);
  ASSERT_EQ(listener.handoff->http_sources.size(), 2u);
  EXPECT_EQ(listener.handoff->http_sources[0].ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(listener.handoff->http_marks[1], 7u);
  EXPECT_TRUE(listener.dispatcher->sessions.empty());
}

TEST_F(MixedInboundTest, Socks5ConnectCarriesTheSessionAndTheStream) {
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  Listener listener(io_, addr, false, 42);
  struct Out {
    session::SocksAddr bound;
    Bytes echoed;
    SocketAddr client;
  };
  auto out = run(io_, [&]() -> asio::awaitable<IoResult<Out>> {
    auto stream = co_await stream::connect_tcp_stream(addr);
    if (!stream) co_return std::unexpected(stream.error());
    auto bound = co_await socks::socks5_client_handshake(**stream, *session::SocksAddr::domain("example.com", 443),
                                                         socks::kCmdConnect, std::nullopt, std::nullopt);
    if (!bound) co_return std::unexpected(bound.error());
    const Bytes hi = text("hi there");
    (void)co_await (*stream)->write(hi);
    Bytes back(hi.size());
    // The echo may arrive in pieces, so this reads until all of its bytes are there.
    if (auto r = co_await socks::read_exact(**stream, back); !r) co_return std::unexpected(r.error());
    co_return Out{*bound, back, *(*stream)->local_addr()};
  }());
  ASSERT_TRUE(out) << out.error().message();
  // RecordingHandoff puts the accepted socket's local address in its reply, which is the address
  // the client connected to.
  EXPECT_EQ(out->bound, session::SocksAddr(addr));
  EXPECT_EQ(out->echoed, text("hi there"));
  ASSERT_EQ(listener.dispatcher->sessions.size(), 1u);
  const auto& s = listener.dispatcher->sessions[0];
  EXPECT_EQ(s.network, session::Network::Tcp);
  EXPECT_EQ(s.inbound_type, session::Type::Http);  // the mixed port does not say Socks5
  EXPECT_EQ(s.source, out->client);
  EXPECT_EQ(s.so_mark, 42u);
  EXPECT_EQ(s.destination, *session::SocksAddr::domain("example.com", 443));
}

TEST_F(MixedInboundTest, RefusedLoginsOfBothProtocolsShareOneLinePerAddress) {
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  const std::vector<session::Credential> users{{"alice", "s3cret"}};
  // Uses the standard handoff in place of the recording one, so both refusals come from the
  // protocol handlers themselves.
  auto inbound = std::make_shared<MixedInbound>(
      std::nullopt, addr, std::make_shared<EchoDispatcher>(),
      std::make_shared<inbound::PlainAuthenticator>(users, std::span<const session::IpNetwork>{}), false,
      standard_mixed_handoff());
  asio::co_spawn(io_, inbound->listen_tcp(), asio::detached);
  // The greeting, the user name and the password go out in one write. The two 05 bytes in front of
  // the texts are their lengths, as both are five letters long.
  const Bytes socks = cat({hex("05 01 02 01 05"), text("alice"), hex("05"), text("guess")});
  const Bytes http = text(
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nProxy-Authorization: basic YWxpY2U6Z3Vlc3M=\r\n"
      "Connection: close\r\n\r\n");  // alice:guess
  auto refused_socks = run(io_, exchange(addr, socks));
  auto refused_http = run(io_, exchange(addr, http));
  ASSERT_TRUE(refused_socks && refused_http);
  // The first two bytes pick the login method, the last two report that the login failed.
  EXPECT_EQ(refused_socks->answer, hex("05 02 01 01"));
  EXPECT_TRUE(std::string(refused_http->answer.begin(), refused_http->answer.end()).starts_with("HTTP/1.1 407"));
  std::vector<std::string> failures;
  for (const auto& e : logs_.events()) {
    if (e.message.find("from 127.0.0.1") != std::string::npos) failures.push_back(e.message);
    // The password that was tried must not show up in any captured line, whichever protocol
    // carried it.
    EXPECT_EQ(e.message.find("guess"), std::string::npos) << e.message;
  }
  // Two refusals from one address leave a single line, and it is the SOCKS5 one because that
  // client ran first.
  EXPECT_EQ(failures, std::vector<std::string>{"SOCKS5 authentication failed from 127.0.0.1 for user: alice"});
}

TEST_F(MixedInboundTest, ClientThatClosesWithoutSendingIsLogged) {
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  Listener listener(io_, addr, false);
  // With no bytes to send, exchange goes straight to ending its side, so the server's peek finds
  // the end of the stream and no first byte.
  auto out = run(io_, exchange(addr, {}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->answer.empty());
  const std::string warning = "failed to peek socket on mixed listener " + session::to_string(addr);
  // The client can be finished before the server has logged, so the io_context is run on until the
  // line appears.
  EXPECT_TRUE(run(io_, until([&] { return logs_.contains(warning); })));
  EXPECT_EQ(listener.handoff->socks5_calls, 0);
  EXPECT_TRUE(listener.handoff->http_sources.empty());
}

TEST_F(MixedInboundTest, ClientThatSendsNothingInTimeIsClosedQuietly) {
  // The line looked for below is logged at debug level. The level is set for the whole process, so
  // the end of the test puts it back to Info.
  log::set_max_level(log::Level::Debug);
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  Listener listener(io_, addr, false, std::nullopt, short_deadlines(150, 150));
  using Clock = std::chrono::steady_clock;
  struct Out {
    bool closed = false;
    Clock::duration took{};
    SocketAddr client;
  };
  auto silent = run(io_, [&]() -> asio::awaitable<IoResult<Out>> {
    auto stream = co_await stream::connect_tcp_stream(addr);
    if (!stream) co_return std::unexpected(stream.error());
    const auto t0 = Clock::now();
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await (*stream)->read_some(buf);
    co_return Out{!n || *n == 0, Clock::now() - t0, *(*stream)->local_addr()};
  }());
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_TRUE(silent->closed);
  // The limit is 150 ms, but the server's count may start slightly before the client reads its
  // clock, so 10 ms of slack are allowed.
  EXPECT_GE(silent->took, std::chrono::milliseconds(140));
  const std::string line = "closing connection from " + session::to_string(silent->client) + " on mixed listener " +
                           session::to_string(addr) + ": nothing sent within 150 ms";
  EXPECT_TRUE(run(io_, until([&] { return logs_.contains(line); })));
  // A timeout must not also be reported as a failed peek; this holds because mixed_connection
  // looks at the deadline before the peek's result.
  EXPECT_FALSE(logs_.contains("failed to peek socket on mixed listener " + session::to_string(addr)));

  // A first byte within the deadline is handed on as before.
  auto late = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto stream = co_await stream::connect_tcp_stream(addr);
    if (!stream) co_return std::unexpected(stream.error());
    // 60 ms of silence is well inside the 150 ms limit, so this connection has to be answered.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(60));
    co_await pause.async_wait(asio::use_awaitable);
    const Bytes offer = hex("05 01 02");
    (void)co_await (*stream)->write(offer);
    Bytes choice(2);
    if (auto r = co_await socks::read_exact(**stream, choice); !r) co_return std::unexpected(r.error());
    co_return choice;
  }());
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(*late, hex("05 ff"));
  // Counts the late client alone: the silent one was closed before any handoff.
  EXPECT_EQ(listener.handoff->socks5_calls, 1);
  EXPECT_TRUE(listener.handoff->http_sources.empty());
  log::set_max_level(log::Level::Info);
}

TEST_F(MixedInboundTest, UdpIsNotSupported) {
  Listener listener(io_, sa("127.0.0.1", free_port("127.0.0.1")), false);
  auto r = run(io_, listener.inbound->listen_udp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UDP is not supported");
}

TEST_F(MixedInboundTest, BusyPortFailsOnlyThatListener) {
  // Holds the port for the whole test, so the first listener cannot bind it.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr busy = stream::from_endpoint(taken.local_endpoint());
  Listener failing(io_, busy, false);
  const SocketAddr other = sa("127.0.0.1", free_port("127.0.0.1"));
  Listener working(io_, other, false);
  // Running io_ for this client also gives the failing listener's task its turn, so its result is
  // there to be checked afterwards.
  auto out = run(io_, exchange(other, hex("05 01 02")));
  ASSERT_TRUE(failing.result);
  ASSERT_FALSE(*failing.result);
  EXPECT_EQ(failing.result->error().kind(), session::IoErrorKind::AddrInUse);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, hex("05 ff"));
}

TEST_F(MixedInboundTest, StoppedListenerLeavesAcceptedConnectionsRunning) {
  const SocketAddr addr = sa("127.0.0.1", free_port("127.0.0.1"));
  // Optional, so that the test can destroy the listener while the accepted connection lives on.
  std::optional<Listener> listener(std::in_place, io_, addr, false);
  auto stream = run(io_, stream::connect_tcp_stream(addr));
  ASSERT_TRUE(stream) << stream.error().message();
  Bytes choice(2);
  // A finished connect does not prove that the server has accepted, since the system completes
  // connections that are still queued. The answered greeting does, and it leaves the handshake
  // waiting for a request.
  auto greeted = run(io_, [&]() -> asio::awaitable<IoResult<void>> {
    const Bytes greeting = hex("05 01 00");
    (void)co_await (*stream)->write(greeting);
    co_return co_await socks::read_exact(**stream, choice);
  }());
  ASSERT_TRUE(greeted) << greeted.error().message();
  EXPECT_EQ(choice, hex("05 00"));

  // Ends the listening task through its cancellation slot; the result that follows is an error,
  // not a success.
  listener->stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run(io_, until([&] { return listener->result.has_value(); })));
  EXPECT_FALSE(*listener->result);
  // The refusal shows that the listening socket is closed, not just left unserved.
  auto refused = run(io_, stream::connect_tcp_stream(addr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), session::IoErrorKind::ConnectionRefused);

  // The connection accepted before the stop is still served.
  Bytes reply(10);
  auto answered = run(io_, [&]() -> asio::awaitable<IoResult<void>> {
    // A BIND request is enough to prove that the handshake still runs: it is refused with a
    // ten-byte reply and needs no dispatcher.
    const Bytes bind = hex("05 02 00 01 7f 00 00 01 00 50");
    (void)co_await (*stream)->write(bind);
    co_return co_await socks::read_exact(**stream, reply);
  }());
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(reply, hex("05 07 00 01 00 00 00 00 00 00"));

  // The task's result is already set, so its handler no longer needs this object and io_ may
  // outlive it.
  listener.reset();
  EXPECT_TRUE(logs_.contains("MixedPort inbound listener on " + session::to_string(addr) + " stopped"));
}

TEST_F(MixedInboundTest, DualStackListenerTakesLocalIpv4ClientsWithoutLan) {
  std::uint16_t port = 0;
  try {
    port = free_port("::");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 on this machine: " << e.what();
  }
  Listener listener(io_, sa("::", port), false);
  // An IPv4 client reaches an IPv6 socket as a mapped address, ::ffff:127.0.0.1. With allow-LAN
  // off it is served only if that form counts as local too.
  auto out = run(io_, exchange(sa("127.0.0.1", port), hex("05 01 02")));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, hex("05 ff"));
}

// ---------------------------------------------------------------- allow-LAN

// Gives the calling thread a network namespace of its own with loopback up
// and two more addresses on it, 192.0.2.1 (this host's "LAN" address) and
// 192.0.2.2 (a client elsewhere on the LAN, as the socket check sees it).
// Empty on success, else why not.
std::string enter_private_network() {
  // Changes the calling thread alone, which is why the test below starts a thread for it. It needs
  // privileges that a test run may lack; the text returned then becomes the reason for the skip.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  // Carries no traffic: the interface requests below just need some IPv4 socket to be issued on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  // The struct starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others as they are.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return "SIOCGIFFLAGS failed";
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return "SIOCSIFFLAGS failed";
  const char* aliases[][2] = {{"lo:1", "192.0.2.1"}, {"lo:2", "192.0.2.2"}};
  for (const auto& alias : aliases) {
    ifreq a{};
    std::strncpy(a.ifr_name, alias[0], IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, alias[1], &sin->sin_addr);
    if (::ioctl(fd, SIOCSIFADDR, &a) != 0) return std::string("SIOCSIFADDR: ") + std::strerror(errno);
  }
  ::close(fd);
  return {};
}

TEST_F(MixedInboundTest, ListenerOnAnyAddressServesOnlyThisHostWithoutAllowLan) {
  std::string skip;
  std::vector<std::string> failures;
  // The new namespace belongs to this thread and the rest of the process keeps its network. Skips
  // and failures are collected here and reported after the join, because a skip has to return from
  // the test body itself.
  std::thread([&] {
    skip = enter_private_network();
    if (!skip.empty()) return;
    try {
      // A context of its own, created after the switch, so that the sockets used here are opened
      // on this thread and belong to the new namespace.
      asio::io_context io;
      const auto lan_host = asio::ip::make_address("192.0.2.1");
      const auto lan_client = asio::ip::make_address("192.0.2.2");
      const auto loopback = asio::ip::make_address("127.0.0.1");
      auto check = [&](std::string name, bool expect) {
        if (!expect) failures.push_back(name);
      };

      const std::uint16_t port = free_port("0.0.0.0");
      Listener closed(io, sa("0.0.0.0", port), false);
      auto refused = run(io, exchange(SocketAddr{lan_host, port}, hex("05 01 00"), lan_client));
      // The connect itself succeeds: the listener judges the peer after accepting it, so a refusal
      // shows as a connection closed without an answer.
      check("LAN client: connected", refused.has_value());
      if (refused) {
        check("LAN client: no answer", refused->answer.empty());
        const std::string warning = "Connection from " + session::to_string(refused->client) + " is not allowed";
        check("LAN client: warning", run(io, until([&] { return logs_.contains(warning); })));
      }
      check("LAN client: never handed on", closed.handoff->socks5_calls == 0);

      auto local = run(io, exchange(SocketAddr{loopback, port}, hex("05 01 00")));
      check("loopback client served", local && local->answer == hex("05 00"));
      auto same_host = run(io, exchange(SocketAddr{lan_host, port}, hex("05 01 00"), lan_host));
      check("this host through its LAN address served", same_host && same_host->answer == hex("05 00"));
      // The loopback client and the one on the host's own address make two; the refused client has
      // added nothing.
      check("two handed on", closed.handoff->socks5_calls == 2);

      const std::uint16_t open_port = free_port("0.0.0.0");
      Listener open(io, sa("0.0.0.0", open_port), true);
      // The same client address as in the refused case, now with allow-LAN on.
      auto lan = run(io, exchange(SocketAddr{lan_host, open_port}, hex("05 01 00"), lan_client));
      check("allow-LAN serves the LAN client", lan && lan->answer == hex("05 00"));
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole process, so it is
      // recorded as a failure.
      failures.push_back(e.what());
    }
  }).join();
  if (!skip.empty()) GTEST_SKIP() << "needs a private network namespace: " << skip;
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vexo::engine::proxy::mixed
