// The SOCKS5 client against Debian's dante server on loopback
// (dante_test_support.hpp); the tests skip when danted is not installed.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

#include "engine/stream/tcp_stream.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5.hpp"

namespace vexo::engine::proxy::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using session::SocketAddr;

using dante_test::DanteServer;
using dante_test::free_loopback_port;
using dante_test::kTestPassword;
using dante_test::kTestUser;
using dante_test::run;
using dante_test::start_tcp_echo;

using Credentials = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Opens a new TCP connection for one handshake and drops it on return, so a caller sees the result
// but cannot use the stream afterwards. The reference captures hold because the lambda temporary
// lives until the whole return expression, including run, is done.
IoResult<SocksAddr> handshake(asio::io_context& io, const SocketAddr& server, const SocksAddr& target,
                              std::uint8_t command, Credentials creds = {}) {
  return run(io, [&]() -> asio::awaitable<IoResult<SocksAddr>> {
    auto stream = co_await stream::connect_tcp_stream(server);
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await socks5_client_handshake(**stream, target, command, creds.first, creds.second);
  }());
}

class DanteTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this helper alone, not from the test that called it. Each test
  // therefore checks IsSkipped() right after start and returns by itself; without that check it
  // would go on without a server.
  void start(DanteServer::Auth auth) {
    const std::string why = dante_.start(auth);
    if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  }
  // Declared before io_, so it is destroyed after it: the sockets and coroutines held by io_ go
  // while the server object still exists.
  DanteServer dante_;
  asio::io_context io_;
};

TEST_F(DanteTest, ConnectRelaysThroughTheServer) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  // The echo server shares io_ with the client, so it makes progress while run drives that
  // context.
  const std::uint16_t echo = start_tcp_echo(io_);
  auto echoed = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto stream = co_await stream::connect_tcp_stream(dante_.addr());
    if (!stream) co_return std::unexpected(stream.error());
    auto bound = co_await socks5_client_handshake(**stream, SocksAddr(asio::ip::make_address("127.0.0.1"), echo),
                                                  kCmdConnect, std::nullopt, std::nullopt);
    if (!bound) co_return std::unexpected(bound.error());
    // The server picks the outgoing address and port, which the test cannot know in advance, so it
    // checks just the form and that the port is set.
    EXPECT_TRUE(bound->is_ip());
    EXPECT_NE(bound->port(), 0);
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    if (auto w = co_await (*stream)->write(hello); !w) co_return std::unexpected(w.error());
    // The size given here decides how much read_exact waits for: 5 bytes for "hello", even if the
    // echo arrives in pieces.
    Bytes back(hello.size());
    if (auto r = co_await read_exact(**stream, back); !r) co_return std::unexpected(r.error());
    co_return back;
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(DanteTest, RefusedConnectReportsTheReplyText) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  // Nothing listens on this port, so the server's own connect is refused and the refusal must come
  // back as a reply code, not as a broken stream.
  const SocksAddr closed(asio::ip::make_address("127.0.0.1"), free_loopback_port());
  auto r = handshake(io_, dante_.addr(), closed, kCmdConnect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SOCKS5 request failed with connection refused");
}

TEST_F(DanteTest, UdpAssociateCarriesDatagramsWithTheHeader) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  udp::socket echo(io_, udp::endpoint(loopback, 0));
  const std::uint16_t echo_port = echo.local_endpoint().port();
  // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure and
  // its captures alive for as long as the coroutine runs. It echoes one datagram and ends.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);

  struct Answer {
    SocksAddr from;
    Bytes payload;
  };
  auto answer = run(io_, [&]() -> asio::awaitable<IoResult<Answer>> {
    // Must stay in scope until the answer has arrived: a SOCKS5 server ends a UDP association when
    // its control connection closes.
    auto control = co_await stream::connect_tcp_stream(dante_.addr());
    if (!control) co_return std::unexpected(control.error());
    const SocksAddr target(loopback, echo_port);
    // The target lends the request just its address family here; the real destination travels in
    // the header of the datagram below.
    auto relay = co_await socks5_client_handshake(**control, target, kCmdUdpAssociate, std::nullopt, std::nullopt);
    if (!relay) co_return std::unexpected(relay.error());
    auto relay_addr = *relay->socket_addr();
    if (relay_addr.ip.is_unspecified()) relay_addr.ip = loopback;

    udp::socket client(co_await asio::this_coro::executor, udp::endpoint(loopback, 0));
    Bytes datagram;
    const Bytes ping{'p', 'i', 'n', 'g'};
    // The IPv4 header takes 2 + 1 + 1 + 4 + 2 = 10 bytes, so "ping" leaves as a datagram of 14
    // bytes.
    Socks5UdpCodec::encode(ping, target, datagram);
    (void)co_await client.async_send_to(asio::buffer(datagram), udp::endpoint(relay_addr.ip, relay_addr.port),
                                        asio::as_tuple(asio::use_awaitable));
    std::array<std::uint8_t, 2048> buf{};
    udp::endpoint from;
    auto [ec, n] = co_await client.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
    // Cut to the n bytes received; the rest of the 2048-byte buffer would otherwise be decoded as
    // payload.
    auto decoded = Socks5UdpCodec::decode(std::span<const std::uint8_t>(buf.data(), n));
    if (!decoded) co_return std::unexpected(decoded.error());
    if (!*decoded) co_return std::unexpected(session::IoError::other("short datagram"));
    // The decoded payload is a view into buf, which goes with this coroutine, so the answer takes
    // a copy.
    co_return Answer{(*decoded)->addr, Bytes((*decoded)->payload.begin(), (*decoded)->payload.end())};
  }());
  ASSERT_TRUE(answer) << answer.error().message();
  // The header of the answer names the echo socket that sent the payload, not the relay it came
  // through.
  EXPECT_EQ(answer->from, SocksAddr(loopback, echo_port));
  EXPECT_EQ(answer->payload, (Bytes{'p', 'i', 'n', 'g'}));
}

TEST_F(DanteTest, UsernameServerRefusesMissingAndWrongCredentials) {
  start(DanteServer::Auth::Username);
  if (IsSkipped()) return;
  // No listener is needed on this port, since both handshakes end before a request is sent.
  const SocksAddr target(asio::ip::make_address("127.0.0.1"), 9);
  auto none = handshake(io_, dante_.addr(), target, kCmdConnect);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported SOCKS5 authentication method");

  // Here the method is accepted and the sign-in fails, hence a different text from the attempt
  // without credentials.
  auto wrong = handshake(io_, dante_.addr(), target, kCmdConnect, {"nobody-here", "wrong"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "SOCKS5 authentication failed");
}

TEST_F(DanteTest, UsernameServerAcceptsItsUser) {
  start(DanteServer::Auth::UsernameWithTestUser);
  if (IsSkipped()) return;
  const std::uint16_t echo = start_tcp_echo(io_);
  const SocksAddr target(asio::ip::make_address("127.0.0.1"), echo);
  auto ok = handshake(io_, dante_.addr(), target, kCmdConnect, {kTestUser, kTestPassword});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->is_ip());

  // Same server and same user as the accepted attempt, so the password alone makes the difference.
  auto wrong = handshake(io_, dante_.addr(), target, kCmdConnect, {kTestUser, "not-the-password"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "SOCKS5 authentication failed");
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
