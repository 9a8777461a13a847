// The shadow-tls client against our own shadow-tls server (test support),
// which relays the handshake to `openssl s_server` and then speaks the
// data phase to an echo; and against `openssl s_server` alone, as a
// handshake that no shadow-tls server took part in.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cctype>
#include <set>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_test_server.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;

constexpr std::string_view kPeerPassword = "peer secret";
constexpr std::string_view kStrictFailure =
    "V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request";

class ShadowTlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto openssl = test_support::require_program("openssl", "openssl");
    if (!openssl) GTEST_SKIP() << openssl.error();
    openssl_ = *openssl;
    auto certs = test_support::make_test_certificates(dir_.path());
    ASSERT_TRUE(certs) << certs.error();
    certs_ = *certs;
    auto roots = tls::TrustedRoots::from_pem_file(certs_.ca);
    ASSERT_TRUE(roots) << roots.error();
    roots_ = *roots;
    echo_ = test_support::start_tcp_peer(io_, true);
  }

  // `openssl s_server` on a fresh port with the test certificate, in
  // `mode` ("-www", "-rev", or "-quiet": prints what it reads and never
  // closes, so its input must stay open).
  std::uint16_t start_handshake_server(std::string_view version, std::string_view mode) {
    const std::uint16_t port = test_support::free_loopback_port();
    std::string command = openssl_ + " s_server -accept 127.0.0.1:" + std::to_string(port) + " " +
                          std::string(version) + " " + std::string(mode) + " -cert " + certs_.cert.string() + " -key " +
                          certs_.key.string();
    // A pipe that stays open holds its input; /dev/null would end it.
    if (mode == "-quiet") command = "sleep 600 | " + command;
    auto started = handshake_server_.start_listening({"/bin/sh", "-c", command}, port);
    EXPECT_TRUE(started) << started.error();
    return port;
  }

  ShadowTlsOptions options(bool strict) const {
    return ShadowTlsOptions{"localhost", std::string(kPeerPassword), strict, roots_};
  }

  // Dials `port` and runs `body` on the connect's result.
  template <class Body>
  std::string connect_and(std::uint16_t port, const ShadowTlsOptions& options, FallbackLimits limits, Body body) {
    return test_support::run(
        io_,
        [&]() -> asio::awaitable<std::string> {
          const session::SocketAddr addr{asio::ip::address_v4::loopback(), port};
          auto tcp = co_await stream::connect_tcp_stream(addr);
          if (!tcp) co_return "connect: " + tcp.error().message();
          auto connect = shadow_tls_connect(std::move(*tcp), options, limits);
          auto connected = co_await std::move(connect);
          co_return co_await body(connected);
        }(),
        std::chrono::seconds(60));
  }

  // The connect's error text, or "connected".
  std::string connect_error(std::uint16_t port, const ShadowTlsOptions& options, FallbackLimits limits = {}) {
    return connect_and(port, options, limits, [](IoResult<ProxyStreamPtr>& connected) -> asio::awaitable<std::string> {
      co_return connected ? "connected" : connected.error().message();
    });
  }

  std::unique_ptr<test_server::ShadowTlsTestServer> relay(std::uint16_t handshake_port, bool tamper = false) {
    return std::make_unique<test_server::ShadowTlsTestServer>(
        io_, test_server::ServerOptions{std::string(kPeerPassword), handshake_port, echo_.port, tamper});
  }

  asio::io_context io_;
  test_support::ScratchDir dir_{"shadow-tls"};
  test_support::PeerProcess handshake_server_{"s_server", dir_.path()};
  std::string openssl_;
  test_support::TestCertificates certs_;
  tls::TrustedRootsPtr roots_;
  test_support::TcpPeer echo_;
};

TEST_F(ShadowTlsPeer, DataGoesBothWaysThroughOurServerStrictOrNot) {
  const auto server = relay(start_handshake_server("-tls1_3", "-www"));
  const Bytes small = test_support::pattern_bytes(3000, 5);
  const Bytes large = test_support::pattern_bytes(300'000, 6);
  const auto exchange = [&](IoResult<ProxyStreamPtr>& connected) -> asio::awaitable<std::string> {
    if (!connected) co_return "shadow-tls: " + connected.error().message();
    auto back = co_await test_support::echo_through(**connected, small, 100);
    if (!back) co_return back.error();
    if (*back != small) co_return "small pieces changed";
    // Pieces over one record, both ways.
    back = co_await test_support::echo_through(**connected, large, 100'000);
    if (!back) co_return back.error();
    if (*back != large) co_return "large pieces changed";
    auto ended = co_await test_support::shutdown_and_expect_end(**connected);
    co_return ended ? "" : ended.error();
  };
  for (const bool strict : {true, false}) {
    const std::string outcome = connect_and(server->port(), options(strict), {}, exchange);
    EXPECT_EQ(outcome, "") << "strict " << strict << "\n" << handshake_server_.log_tail();
  }
  EXPECT_EQ(server->seen().hellos, 2);
  EXPECT_EQ(server->seen().tagged_hellos, 2);
  EXPECT_EQ(server->seen().switches, 2);
  EXPECT_EQ(server->seen().refused_records, 0);
}

TEST_F(ShadowTlsPeer, AWrongTagFromTheServerEndsTheStream) {
  const auto server = relay(start_handshake_server("-tls1_3", "-www"), /*tamper=*/true);
  const std::string outcome = connect_and(
      server->port(), options(true), {}, [](IoResult<ProxyStreamPtr>& connected) -> asio::awaitable<std::string> {
        if (!connected) co_return "shadow-tls: " + connected.error().message();
        const Bytes ping = test_support::text("ping");
        auto wrote = co_await (*connected)->write(ping);
        if (!wrote) co_return "write: " + wrote.error().message();
        Bytes buf(64);
        auto got = co_await (*connected)->read_some(buf);
        if (got) co_return "read " + std::to_string(*got) + " bytes";
        co_return (got.error().kind() == IoErrorKind::InvalidData ? "InvalidData: " : "other: ") +
            got.error().message();
      });
  EXPECT_EQ(outcome, "InvalidData: appdata verify failed");
}

TEST_F(ShadowTlsPeer, ATls12HandshakeServerFailsTheHandshakeInBothModes) {
  // Our TLS 1.3 client refuses the TLS 1.2 ServerHello: nothing of ours
  // reaches the data server, strict or not.
  const auto server = relay(start_handshake_server("-tls1_2", "-www"));
  for (const bool strict : {true, false}) {
    const std::string error = connect_error(server->port(), options(strict));
    EXPECT_NE(error.find("TLS 1.2"), std::string::npos) << "strict " << strict << ": " << error;
  }
  EXPECT_EQ(server->seen().tagged_hellos, 2);
  EXPECT_EQ(server->seen().switches, 0);
  EXPECT_TRUE(echo_.received->empty());
}

TEST_F(ShadowTlsPeer, AHandshakeWithoutOurServerIsRefusedInStrictMode) {
  const std::uint16_t site = start_handshake_server("-tls1_3", "-www");
  log::CaptureSink logs;
  EXPECT_EQ(connect_error(site, options(true)), kStrictFailure);
  EXPECT_EQ(log::testing::events_with(
                logs, "shadow-tls V3 strict enabled: traffic hijacked or TLS1.3 is not supported, perform fake request")
                .size(),
            1u);
  // Without strict mode the ServerHello's random is all it asks for.
  EXPECT_EQ(connect_error(site, options(false)), "connected");
}

TEST_F(ShadowTlsPeer, TheFakeRequestGoesOutAndItsAnswerIsReadWithinBounds) {
  // A site that never answers or closes: the time limit ends the wait.
  const std::uint16_t silent = start_handshake_server("-tls1_3", "-quiet");
  EXPECT_EQ(connect_error(silent, options(true), FallbackLimits{64 * 1024, std::chrono::milliseconds(300)}),
            kStrictFailure);
  auto logged = handshake_server_.wait_until(
      [&] { return handshake_server_.out().find("Cookie: sessionid=") != std::string::npos; }, "log the fake request");
  ASSERT_TRUE(logged) << logged.error();
  const std::string seen = handshake_server_.out();
  // (The readiness probe's connection leaves an error line before it.)
  EXPECT_NE(seen.find("GET / HTTP/1.1\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
                      "(KHTML, like Gecko) Chrome/109.0.0.0 Safari/537.36\nAccept: gzip, deflate, br\nConnection: "
                      "Close\nCookie: sessionid="),
            std::string::npos)
      << seen;

  // A site that answers without end: the byte cap ends the read (the time
  // limit is far beyond the run's own).
  handshake_server_.stop();
  const std::uint16_t chatty = start_handshake_server("-tls1_3", "-rev");
  EXPECT_EQ(connect_error(chatty, options(true), FallbackLimits{16, std::chrono::minutes(10)}), kStrictFailure);
}

TEST(ShadowTlsFakeRequest, CookieHas16To63LettersOrDigits) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    const std::string request = build_fake_request();
    const std::size_t at = request.find("Cookie: sessionid=");
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(request.ends_with("\n"));
    const std::string cookie = request.substr(at + 18, request.size() - at - 19);
    EXPECT_GE(cookie.size(), 16u);
    EXPECT_LE(cookie.size(), 63u);
    for (char c : cookie) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << cookie;
    lengths.insert(cookie.size());
  }
  EXPECT_GT(lengths.size(), 10u);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
