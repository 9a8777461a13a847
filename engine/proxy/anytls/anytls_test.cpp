// Our AnyTLS client against our AnyTLS inbound on loopback, over TLS with
// a test CA's certificate; the inbound hands its streams to a dispatcher
// that relays them to the test's own peers. Skips without openssl (and the
// fallback case without nginx).

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_inbound.hpp"
#include "engine/proxy/anytls/anytls_test_support.hpp"
#include "engine/proxy/inbound/relay_dispatcher_test_support.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::engine::proxy::anytls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using anytls_test::Bytes;
using anytls_test::kLoopback;
using anytls_test::kPassword;
using anytls_test::read_to_end;
using anytls_test::write_all;
using session::Session;
using test_support::text;

Session to(std::uint16_t port) {
  Session s;
  s.destination = SocksAddr(kLoopback, port);
  return s;
}

asio::awaitable<bool> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

bool has_line_starting(const log::CaptureSink& sink, std::string_view start) {
  for (const auto& event : sink.events()) {
    if (event.message.starts_with(start)) return true;
  }
  return false;
}

// Waits (boundedly) until the log holds a line that starts with `start`.
asio::awaitable<bool> logged(const log::CaptureSink& sink, std::string start) {
  for (int i = 0; i < 1000 && !has_line_starting(sink, start); ++i) co_await pause(std::chrono::milliseconds(10));
  if (has_line_starting(sink, start)) co_return true;
  std::string lines;
  for (const auto& event : sink.events()) lines += "\n  " + event.message;
  ADD_FAILURE() << "no log line starts with `" << start << "`; the log:" << lines;
  co_return false;
}

class AnytlsLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (anytls_test::certificates() == nullptr) GTEST_SKIP() << "openssl is not installed (apt-get install openssl)";
    log::set_max_level(log::Level::Debug);
  }

  void TearDown() override {
    stop_.emit(asio::cancellation_type::terminal);
    inbound_.reset();
    log::set_max_level(log::Level::Info);
    // Neither a password nor its digest shows in any line.
    for (const char* password : {kPassword, "second-pass", "third-pass"}) {
      const PasswordDigest digest = password_digest(password);
      const std::string hex = encoding::hex_encode(digest.data(), digest.size());
      for (const auto& event : logs_.events()) {
        EXPECT_EQ(event.message.find(password), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find(hex), std::string::npos) << event.message;
      }
    }
  }

  // Starts the inbound with the users of `users` (the single password when
  // empty).
  void start_inbound(std::vector<session::Credential> users, std::optional<FallbackTarget> fallback = std::nullopt) {
    // The port was free a moment ago; a test running beside this one may
    // take it before the bind, and a client would then reach that test.
    for (int attempt = 0; attempt < 3; ++attempt) {
      AnytlsInboundOptions options;
      options.name = "at-in";
      options.addr = SocketAddr{kLoopback, test_support::free_loopback_port()};
      options.password = kPassword;
      options.fallback = fallback;
      options.handshake_limit = handshake_limit_;
      auto [sender, receiver] = inbound::make_latest_value_channel(users);
      users_ = std::move(sender);
      inbound_ = std::make_shared<AnytlsInbound>(options, anytls_test::server_tls(), dispatcher_, std::move(receiver));
      port_ = options.addr.port;
      auto failed = std::make_shared<bool>(false);
      asio::co_spawn(io_, inbound_->listen_tcp(),
                     asio::bind_cancellation_slot(stop_.slot(), [failed](std::exception_ptr, IoResult<void> r) {
                       if (!r) *failed = true;
                     }));
      // The bind happens on the first turn.
      test_support::run(io_, pause(std::chrono::milliseconds(1)));
      if (!*failed) return;
    }
    FAIL() << "the AnyTLS inbound could not bind a loopback port";
  }

  std::shared_ptr<AnyTls> client(std::string password = kPassword) {
    return anytls_test::client({.password = std::move(password), .port = port_});
  }

  // Writes `request` through a new stream to `port`, half-closes with
  // `shutdown`, and answers what comes back until the end.
  IoResult<Bytes> exchange(const std::shared_ptr<AnyTls>& at, std::uint16_t port, const Bytes& request, bool shutdown,
                           std::size_t limit = SIZE_MAX) {
    return test_support::run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
      const stream::ResolverPtr resolver;
      auto s = co_await at->connect_stream(to(port), resolver);
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await write_all(**s, request); !w) co_return std::unexpected(w.error());
      if (shutdown) {
        if (auto d = co_await (*s)->shutdown(); !d) co_return std::unexpected(d.error());
      }
      co_return co_await read_to_end(**s, limit);
    }());
  }

  log::CaptureSink logs_;
  asio::io_context io_;
  std::shared_ptr<inbound::test_support::RelayDispatcher> dispatcher_ =
      std::make_shared<inbound::test_support::RelayDispatcher>();
  std::chrono::milliseconds handshake_limit_ = std::chrono::seconds(10);
  inbound::UsersSender users_;
  std::shared_ptr<AnytlsInbound> inbound_;
  std::uint16_t port_ = 0;
  asio::cancellation_signal stop_;
};

TEST_F(AnytlsLoopback, StreamsReachTheirDestinations) {
  start_inbound({{"alice", kPassword}, {"bob", "second-pass"}});
  const std::uint16_t echo = test_support::start_tcp_echo(io_);
  // Larger than the pipes and the windows of every layer.
  Bytes big(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto echoed = exchange(client(), echo, big, false, big.size());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == big);

  auto small = exchange(client("second-pass"), echo, text("ping"), false, 4);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, text("ping"));
  const auto sessions = dispatcher_->streams();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].inbound_type, session::Type::Anytls);
  EXPECT_EQ(sessions[0].network, session::Network::Tcp);
  EXPECT_EQ(sessions[0].destination, SocksAddr(kLoopback, echo));
  EXPECT_EQ(sessions[0].inbound_user, "alice");
  EXPECT_EQ(sessions[1].inbound_user, "bob");
  EXPECT_TRUE(logs_.contains(fmt::format("anytls inbound accepted stream_id=1 dest=127.0.0.1:{} from {} user=alice",
                                         echo, session::to_string(sessions[0].source))));
}

TEST_F(AnytlsLoopback, HalfClosedClientStillGetsItsAnswer) {
  start_inbound({});
  const std::uint16_t peer = test_support::start_counting_peer(io_);
  auto answer = exchange(client(), peer, Bytes(100000, 'x'), true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, text("got 100000 bytes"));
  // The single password's user has no name.
  ASSERT_EQ(dispatcher_->streams().size(), 1u);
  EXPECT_EQ(dispatcher_->streams()[0].inbound_user, std::nullopt);
}

TEST_F(AnytlsLoopback, UdpOverTcpReachesTheEcho) {
  start_inbound({});
  const std::uint16_t echo = test_support::start_udp_echo(io_);
  auto at = client();
  auto replies = test_support::run(io_, [&]() -> asio::awaitable<IoResult<std::vector<stream::UdpPacket>>> {
    Session session = to(echo);
    session.network = session::Network::Udp;
    const stream::ResolverPtr resolver;
    auto channel = co_await at->connect_datagram(session, resolver);
    if (!channel) co_return std::unexpected(channel.error());
    EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"at"});
    std::vector<stream::UdpPacket> got;
    for (std::size_t size : {1200u, 1u, 2000u}) {
      stream::UdpPacket ping{Bytes(size, static_cast<std::uint8_t>(size)), SocksAddr(), SocksAddr(), std::nullopt};
      if (auto s = co_await (*channel)->send_to(std::move(ping)); !s) co_return std::unexpected(s.error());
      auto back = co_await (*channel)->recv_from();
      if (!back) co_return std::unexpected(IoError::other("no reply"));
      got.push_back(std::move(*back));
    }
    // An oversized payload is refused; the channel goes on.
    stream::UdpPacket oversized{Bytes(65536, 1), SocksAddr(), SocksAddr(), std::nullopt};
    auto refused = co_await (*channel)->send_to(std::move(oversized));
    EXPECT_FALSE(refused);
    (void)co_await (*channel)->close();
    co_return got;
  }());
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].data, Bytes(1200, static_cast<std::uint8_t>(1200)));
  EXPECT_EQ((*replies)[2].data.size(), 2000u);
  EXPECT_EQ((*replies)[0].src_addr, SocksAddr(kLoopback, echo));
  const auto flows = dispatcher_->flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].network, session::Network::Udp);
  EXPECT_EQ(flows[0].inbound_type, session::Type::Anytls);
  EXPECT_EQ(flows[0].destination, SocksAddr(kLoopback, echo));
  EXPECT_TRUE(dispatcher_->streams().empty());
}

TEST_F(AnytlsLoopback, WrongPasswordIsRefused) {
  start_inbound({});
  const test_support::TcpPeer echo = test_support::start_tcp_peer(io_, true);
  auto answer = exchange(client("not-it"), echo.port, text("hello"), false);
  // The connect returns at once; the server closes without a word.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->empty());
  EXPECT_TRUE(test_support::run(io_, logged(logs_, "anytls inbound rejected connection from 127.0.0.1:")));
  EXPECT_TRUE(echo.received->empty());
  EXPECT_TRUE(dispatcher_->streams().empty());
}

TEST_F(AnytlsLoopback, UserListUpdatesServeNewConnections) {
  start_inbound({{"alice", kPassword}});
  const std::uint16_t echo = test_support::start_tcp_echo(io_);
  EXPECT_EQ(exchange(client("second-pass"), echo, text("a"), false, 1).value_or(Bytes{}), Bytes{});

  // What an inbound provider publishes; two users share a password.
  users_.send({{"bob", "second-pass"}, {"carol", "third-pass"}, {"dave", "third-pass"}});
  EXPECT_TRUE(test_support::run(io_, logged(logs_, "anytls inbound at-in: user list updated (3 users)")));
  EXPECT_TRUE(logs_.contains("anytls inbound: duplicate password hash for users 'carol' and 'dave'; keeping first"));
  EXPECT_EQ(exchange(client("second-pass"), echo, text("b"), false, 1).value_or(Bytes{}), text("b"));
  EXPECT_EQ(exchange(client("third-pass"), echo, text("c"), false, 1).value_or(Bytes{}), text("c"));
  EXPECT_EQ(exchange(client(kPassword), echo, text("d"), false, 1).value_or(Bytes{}), Bytes{});
  const auto sessions = dispatcher_->streams();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].inbound_user, "bob");
  EXPECT_EQ(sessions[1].inbound_user, "carol");
}

TEST_F(AnytlsLoopback, SilentClientIsDroppedAtTheHandshakeLimit) {
  handshake_limit_ = std::chrono::milliseconds(200);
  start_inbound({});
  auto closed = test_support::run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto tcp = co_await stream::connect_tcp_stream(SocketAddr{kLoopback, port_});
    if (!tcp) co_return std::unexpected(tcp.error());
    // Nothing sent: not even a ClientHello.
    co_return co_await read_to_end(**tcp);
  }());
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(closed->empty());
  EXPECT_TRUE(test_support::run(io_, logged(logs_, "anytls inbound handshake timeout from 127.0.0.1:")));
}

// What a decoy visitor's browser does: HTTP requests over TLS, the second
// one after the handshake limit; the site answers both.
class AnytlsFallback : public AnytlsLoopback {
 protected:
  void SetUp() override {
    AnytlsLoopback::SetUp();
    if (IsSkipped()) return;
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("page", std::string(200000, 'p'));
  }

  test_support::ScratchDir dir_{"anytls-fallback"};
  test_support::Nginx nginx_{dir_.path()};
};

// One HTTP response from `s`: its head and Content-Length body.
asio::awaitable<IoResult<std::string>> read_response(stream::ProxyStream& s, std::string& pending) {
  Bytes buf(16384);
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = pending.find("Content-Length: ");
      const std::size_t length = at < head_end ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= head_end + 4 + length) {
        std::string response = pending.substr(0, head_end + 4 + length);
        pending.erase(0, response.size());
        co_return response;
      }
    }
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(IoError::other("the site closed: " + pending.substr(0, 200)));
    pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST_F(AnytlsFallback, DecoyVisitorIsNotCutAtTheHandshakeLimit) {
  handshake_limit_ = std::chrono::milliseconds(300);
  start_inbound({}, FallbackTarget{"127.0.0.1", nginx_.http_port()});
  auto responses = test_support::run(io_, [&]() -> asio::awaitable<IoResult<std::vector<std::string>>> {
    auto tcp = co_await stream::connect_tcp_stream(SocketAddr{kLoopback, port_});
    if (!tcp) co_return std::unexpected(tcp.error());
    transport::TlsClientOptions options;
    options.server_name = "localhost";
    options.alpn = std::vector<std::string>{"http/1.1"};
    options.roots = engine::tls::TrustedRoots::from_pem_file(anytls_test::certificates()->ca).value();
    auto tls = co_await transport::make_tls_transport(options)->proxy_stream(std::move(*tcp));
    if (!tls) co_return std::unexpected(tls.error());
    const Bytes request = text("GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    std::vector<std::string> got;
    std::string pending;
    for (int i = 0; i < 2; ++i) {
      if (i == 1) co_await pause(handshake_limit_ * 3);
      if (auto w = co_await write_all(**tls, request); !w) co_return std::unexpected(w.error());
      auto response = co_await read_response(**tls, pending);
      if (!response) co_return std::unexpected(response.error());
      got.push_back(std::move(*response));
    }
    co_return got;
  }());
  ASSERT_TRUE(responses) << responses.error().message() << "\n" << nginx_.error_log();
  ASSERT_EQ(responses->size(), 2u);
  for (const std::string& response : *responses) {
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response.substr(0, 200);
    EXPECT_EQ(response.size() - response.find("\r\n\r\n") - 4, 200000u);
  }
  EXPECT_FALSE(has_line_starting(logs_, "anytls inbound rejected connection from"));
  EXPECT_FALSE(has_line_starting(logs_, "anytls inbound handshake timeout from"));
  // The visitor has gone: the relay ends and counts both ways.
  EXPECT_TRUE(test_support::run(io_, logged(logs_, "anytls fallback: 127.0.0.1:")));
  for (const auto& event : logs_.events()) {
    if (event.message.starts_with("anytls fallback: 127.0.0.1:")) {
      EXPECT_NE(event.message.find(fmt::format(" proxied to 127.0.0.1:{} (", nginx_.http_port())), std::string::npos)
          << event.message;
    }
  }
  EXPECT_TRUE(dispatcher_->streams().empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::anytls
