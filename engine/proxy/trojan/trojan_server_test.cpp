// The Trojan outbound against Debian's trojan server on loopback, over TLS
// with a certificate from a test CA made with the openssl tool. The
// destinations are the test's own TCP and UDP echoes; the server's
// fallback is a listener that records what reaches it. Skips when trojan
// or openssl is not installed (apt-get install trojan openssl).

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/trojan/trojan.hpp"
#include "engine/proxy/trojan/trojan_outbound.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::trojan {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using test_support::free_loopback_port;
using test_support::run;

using trojan_test::kPassword;
using trojan_test::TrojanServer;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A loopback TCP listener that keeps everything it receives; with `echo`
// it also sends it back.
using Recorder = test_support::TcpPeer;

Recorder start_recorder(asio::io_context& io, bool echo) { return test_support::start_tcp_peer(io, echo); }

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class TrojanInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_max_level(log::Level::Trace);
    fallback_ = start_recorder(io_, false);
    const std::string why = server_.start(fallback_.port);
    if (!why.empty()) GTEST_SKIP() << "trojan server not available: " << why;
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    // Neither the password nor its digest shows in any log line.
    const std::string digest = trojan_password_digest(kPassword);
    for (const auto& event : logs_.events()) {
      EXPECT_EQ(event.message.find(kPassword), std::string::npos) << event.message;
      EXPECT_EQ(event.message.find(digest), std::string::npos) << event.message;
    }
  }

  // `trust_ca` false: roots without the test CA.
  std::shared_ptr<Trojan> handler(std::string password, bool skip_verify, bool udp = true, bool trust_ca = true) {
    transport::TlsClientOptions tls;
    tls.server_name = "localhost";
    tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
    tls.skip_cert_verify = skip_verify;
    // The test CA stands in for the system store.
    tls.roots = trust_ca ? engine::tls::TrustedRoots::from_pem_file(server_.ca_file()).value()
                         : std::make_shared<const engine::tls::TrustedRoots>(X509_STORE_new());
    TrojanOptions options;
    options.name = "tj";
    options.server = "127.0.0.1";
    options.port = server_.port();
    options.password = std::move(password);
    options.udp = udp;
    options.tls = transport::make_tls_transport(std::move(tls));
    return std::make_shared<Trojan>(std::move(options));
  }

  log::CaptureSink logs_;
  asio::io_context io_;
  Recorder fallback_;
  TrojanServer server_;
};

Session tcp_session(SocksAddr destination) {
  Session s;
  s.destination = std::move(destination);
  return s;
}

TEST_F(TrojanInterop, TcpReachesTheEchoThroughTheServer) {
  const Recorder echo = start_recorder(io_, true);
  auto trojan = handler(kPassword, false);
  auto echoed = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    const Session session = tcp_session(SocksAddr(kLoopback, echo.port));
    const ResolverPtr resolver;
    auto stream = co_await trojan->connect_stream(session, resolver);
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"tj"});
    const Bytes hello = bytes("hello through trojan");
    if (auto w = co_await (*stream)->write(hello); !w) co_return std::unexpected(w.error());
    if (auto f = co_await (*stream)->flush(); !f) co_return std::unexpected(f.error());
    Bytes back;
    while (back.size() < hello.size()) {
      Bytes buf(256);
      auto n = co_await (*stream)->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return back;
  }());
  ASSERT_TRUE(echoed) << echoed.error().message() << "\n" << server_.log();
  EXPECT_EQ(*echoed, bytes("hello through trojan"));
  EXPECT_TRUE(fallback_.received->empty());
}

// A client that ends its sending side still hears what the destination
// answers after that end: each direction ends by itself.
TEST_F(TrojanInterop, TheAnswerAfterTheClientsEndComesBack) {
  // The destination answers once it has the whole request: the server
  // cannot pass the client's end on.
  const std::uint16_t peer = test_support::start_counting_peer(io_, 100000);
  auto trojan = handler(kPassword, false);
  auto answer = run(io_, [&]() -> asio::awaitable<IoResult<std::string>> {
    const ResolverPtr resolver;
    auto stream = co_await trojan->connect_stream(tcp_session(SocksAddr(kLoopback, peer)), resolver);
    if (!stream) co_return std::unexpected(stream.error());
    const Bytes request(100000, 'x');
    if (auto w = co_await (*stream)->write(request); !w) co_return std::unexpected(w.error());
    if (auto d = co_await (*stream)->shutdown(); !d) co_return std::unexpected(d.error());
    std::string back;
    for (;;) {
      Bytes buf(4096);
      auto n = co_await (*stream)->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return back;
      back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << server_.log();
  EXPECT_EQ(*answer, "got 100000 bytes") << server_.log();
}

TEST_F(TrojanInterop, UdpReachesTheEchoAndComesBackFramed) {
  const std::uint16_t echo = test_support::start_udp_echo(io_);
  // Certificate checks off in this case; the others verify against the test CA.
  auto trojan = handler(kPassword, true);
  auto replies = run(io_, [&]() -> asio::awaitable<IoResult<std::vector<UdpPacket>>> {
    Session session = tcp_session(SocksAddr(kLoopback, echo));
    session.network = session::Network::Udp;
    const ResolverPtr resolver;
    auto channel = co_await trojan->connect_datagram(session, resolver);
    if (!channel) co_return std::unexpected(channel.error());
    EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"tj"});
    std::vector<UdpPacket> got;
    for (const char* text : {"ping one", "ping two"}) {
      UdpPacket ping{bytes(text), SocksAddr(), SocksAddr(kLoopback, echo), std::nullopt};
      if (auto s = co_await (*channel)->send_to(std::move(ping)); !s) co_return std::unexpected(s.error());
      auto back = co_await (*channel)->recv_from();
      if (!back) co_return std::unexpected(IoError::other("no UDP reply"));
      got.push_back(std::move(*back));
    }
    (void)co_await (*channel)->close();
    co_return got;
  }());
  ASSERT_TRUE(replies) << replies.error().message() << "\n" << server_.log();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0].data, bytes("ping one"));
  EXPECT_EQ((*replies)[1].data, bytes("ping two"));
  // The frame names the echo as the packet's address.
  EXPECT_EQ((*replies)[0].dst_addr, SocksAddr(kLoopback, echo));
  EXPECT_EQ((*replies)[0].src_addr, SocksAddr(kLoopback, echo));
}

TEST_F(TrojanInterop, WrongPasswordGoesToTheFallbackNotTheDestination) {
  const Recorder echo = start_recorder(io_, true);
  auto trojan = handler("not-the-password", false);
  const Bytes payload = bytes("proxied payload for the echo");
  auto outcome = run(io_, [&]() -> asio::awaitable<IoResult<bool>> {
    const Session session = tcp_session(SocksAddr(kLoopback, echo.port));
    const ResolverPtr resolver;
    auto stream = co_await trojan->connect_stream(session, resolver);
    if (!stream) co_return std::unexpected(stream.error());
    if (auto w = co_await (*stream)->write(payload); !w) co_return std::unexpected(w.error());
    if (auto f = co_await (*stream)->flush(); !f) co_return std::unexpected(f.error());
    // Wait (bounded) for the server to hand the bytes to its fallback.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && !contains(*fallback_.received, payload); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return contains(*fallback_.received, payload);
  }());
  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << server_.log();
  EXPECT_TRUE(*outcome) << "the fallback did not see the refused connection";
  EXPECT_TRUE(echo.received->empty());
  // What the fallback saw starts with the wrong password's digest, never the right one's.
  EXPECT_FALSE(contains(*fallback_.received, bytes(trojan_password_digest(kPassword))));
}

TEST_F(TrojanInterop, CertificateOutsideTheTrustedStoreIsRefused) {
  // A store without the test CA: the handshake must fail before any request.
  const Recorder echo = start_recorder(io_, true);
  auto trojan = handler(kPassword, false, true, false);
  auto r = run(io_, [&]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    const Session session = tcp_session(SocksAddr(kLoopback, echo.port));
    const ResolverPtr resolver;
    co_return co_await trojan->connect_stream(session, resolver);
  }());
  EXPECT_FALSE(r);
  EXPECT_TRUE(echo.received->empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::trojan
