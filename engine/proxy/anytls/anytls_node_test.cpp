// Our AnyTLS client against an independent server: anytls_test_server.js,
// written from the wire format on node's own tls and crypto modules. Skips
// without node or openssl, or when CTest's VEXO_SOURCE_DIR is not set.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/tls/verifier.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::proxy::anytls {
namespace {

namespace asio = boost::asio;
using anytls_test::Bytes;
using anytls_test::kLoopback;
using anytls_test::kPassword;
using anytls_test::read_to_end;
using anytls_test::write_all;
using session::Session;
using test_support::text;

class NodeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = test_support::require_program("node", "nodejs");
    if (!node) GTEST_SKIP() << node.error();
    const char* source = std::getenv("VEXO_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "VEXO_SOURCE_DIR is not set (CTest sets it to the source folder)";
    const auto* certs = anytls_test::certificates();
    if (certs == nullptr) GTEST_SKIP() << "openssl is not installed (apt-get install openssl)";
    port_ = test_support::free_loopback_port();
    const auto script = std::filesystem::path(source) / "engine/proxy/anytls/anytls_test_server.js";
    auto started = server_.start_listening(
        {*node, script.string(), std::to_string(port_), certs->cert.string(), certs->key.string(), kPassword}, port_);
    ASSERT_TRUE(started) << started.error();
    log::set_max_level(log::Level::Debug);
  }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  std::shared_ptr<AnyTls> client(anytls_test::ClientSetup setup = {}) {
    setup.port = port_;
    return anytls_test::client(setup);
  }

  // Sends `request` on a new stream to `destination` (half-closed after it
  // with `shutdown`) and answers what comes back, up to `limit` bytes.
  IoResult<Bytes> exchange(const std::shared_ptr<AnyTls>& at, SocksAddr destination, const Bytes& request,
                           bool shutdown, std::size_t limit = SIZE_MAX) {
    return test_support::run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
      Session session;
      session.destination = destination;
      const stream::ResolverPtr resolver;
      auto s = co_await at->connect_stream(session, resolver);
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await write_all(**s, request); !w) co_return std::unexpected(w.error());
      if (shutdown) {
        if (auto d = co_await (*s)->shutdown(); !d) co_return std::unexpected(d.error());
      }
      co_return co_await read_to_end(**s, limit);
    }());
  }

  std::string events() const { return server_.out(); }

  log::CaptureSink logs_;
  asio::io_context io_;
  test_support::ScratchDir dir_{"anytls-node"};
  test_support::PeerProcess server_{"anytls-node", dir_.path()};
  std::uint16_t port_ = 0;
};

TEST_F(NodeServer, TcpThroughTheServerSkippingOtherFrames) {
  const std::uint16_t echo = test_support::start_tcp_echo(io_);
  Bytes big(1024 * 1024 + 3);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  auto echoed = exchange(client(), SocksAddr(kLoopback, echo), big, false, big.size());
  ASSERT_TRUE(echoed) << echoed.error().message() << "\n" << events();
  EXPECT_TRUE(*echoed == big);
  // The settings as the server read them, and the stream's destination.
  EXPECT_NE(events().find(R"({"event":"settings","text":"v=2\nclient=vexo-zavira/1.0\npadding-md5=)"
                          R"(47edb1f4ed8a99480bf416d178311f10"})"),
            std::string::npos)
      << events();
  EXPECT_NE(events().find(fmt::format(R"({{"event":"open","host":"127.0.0.1","port":{},"alpn":"h2"}})", echo)),
            std::string::npos)
      << events();
  // The frame for stream 2 was skipped, with a debug line.
  EXPECT_TRUE(logs_.contains("anytls at ignores frame for unexpected stream id 2"));
}

TEST_F(NodeServer, HalfCloseReachesTheTargetAndTheAnswerComesBack) {
  // The echo answers what it got before the client's end, then ends too.
  const std::uint16_t echo = test_support::start_tcp_echo(io_);
  auto answer = exchange(client(), SocksAddr(kLoopback, echo), text("said once"), true);
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << events();
  EXPECT_EQ(*answer, text("said once"));
  EXPECT_NE(events().find(R"({"event":"client-fin"})"), std::string::npos) << events();
}

// The server certificate's SHA-256 as lower-case hex.
std::string certificate_pin() {
  BIO* bio = BIO_new_file(anytls_test::certificates()->cert.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  auto pin = cert ? engine::tls::certificate_sha256_hex(cert) : std::nullopt;
  X509_free(cert);
  BIO_free(bio);
  return pin.value_or("");
}

// Records as a configuration gives them, through the converter: the pin is
// what vouches for the server (certificate checks are off).
TEST_F(NodeServer, ConvertedRecordsPinTheCertificate) {
  const std::uint16_t echo = test_support::start_tcp_echo(io_);
  const std::string pin = certificate_pin();
  ASSERT_EQ(pin.size(), 64u);
  std::string colons;
  for (std::size_t i = 0; i < pin.size(); i += 2) {
    colons += (i ? ":" : "") + pin.substr(i, 2);
  }
  std::ranges::transform(colons, colons.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string wrong = pin;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::optional<std::string> client_fingerprint;
    std::string fingerprint;
    std::string refusal;  // empty: the echo answers
  };
  const std::vector<Case> cases{
      {"chrome", pin, ""},
      {std::nullopt, colons, ""},
      {"chrome", wrong, "cert hash mismatch: found: " + pin + "\nexcept: " + wrong},
      {std::nullopt, wrong, "cert hash mismatch: found: " + pin + "\nexcept: " + wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_fingerprint.value_or("stock") + " " + c.fingerprint);
    OutboundAnytls record;
    record.common.name = "at";
    record.common.server = "127.0.0.1";
    record.common.port = port_;
    record.password = kPassword;
    record.sni = "localhost";
    // A fingerprinted hello offers the browser's list whatever "alpn" says.
    if (c.client_fingerprint) record.alpn = std::vector<std::string>{"h3"};
    record.skip_cert_verify = true;
    record.fingerprint = c.fingerprint;
    record.client_fingerprint = c.client_fingerprint;
    auto at = convert_anytls_outbound(record);
    ASSERT_TRUE(at) << at.error().text();
    auto echoed = exchange(*at, SocksAddr(kLoopback, echo), text("pinned"), false, 6);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(echoed);
      EXPECT_EQ(echoed.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(echoed) << echoed.error().message() << "\n" << events();
    EXPECT_EQ(*echoed, text("pinned"));
  }
  // The browser hello offered its own list, where the server found "h2".
  EXPECT_NE(events().find(R"("alpn":"h2")"), std::string::npos) << events();
}

TEST_F(NodeServer, UdpOverTcp) {
  const std::uint16_t echo = test_support::start_udp_echo(io_);
  auto at = client();
  auto replies = test_support::run(io_, [&]() -> asio::awaitable<IoResult<std::vector<Bytes>>> {
    Session session;
    session.network = session::Network::Udp;
    session.destination = SocksAddr(kLoopback, echo);
    const stream::ResolverPtr resolver;
    auto channel = co_await at->connect_datagram(session, resolver);
    if (!channel) co_return std::unexpected(channel.error());
    std::vector<Bytes> got;
    for (std::size_t size : {1200u, 3u}) {
      stream::UdpPacket ping{Bytes(size, 0x42), SocksAddr(), SocksAddr(), std::nullopt};
      if (auto s = co_await (*channel)->send_to(std::move(ping)); !s) co_return std::unexpected(s.error());
      auto back = co_await (*channel)->recv_from();
      if (!back) co_return std::unexpected(IoError::other("no reply"));
      got.push_back(std::move(back->data));
    }
    co_return got;
  }());
  ASSERT_TRUE(replies) << replies.error().message() << "\n" << events();
  EXPECT_EQ(*replies, (std::vector<Bytes>{Bytes(1200, 0x42), Bytes(3, 0x42)}));
  EXPECT_NE(events().find(R"({"event":"open","host":"sp.v2.udp-over-tcp.arpa","port":0)"), std::string::npos)
      << events();
  EXPECT_NE(events().find(fmt::format(R"({{"event":"uot","host":"127.0.0.1","port":{}}})", echo)), std::string::npos)
      << events();
}

TEST_F(NodeServer, AlertEndsTheStream) {
  auto answer = exchange(client(), SocksAddr::domain("alert.test", 1).value(), text("x"), false);
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << events();
  EXPECT_TRUE(answer->empty());
  // Lossy UTF-8: the stray byte becomes U+FFFD.
  EXPECT_TRUE(logs_.contains("anytls at alert: go away \xEF\xBF\xBD")) << events();
}

TEST_F(NodeServer, WrongPasswordIsClosed) {
  auto answer = exchange(client({.password = "wrong"}), SocksAddr(kLoopback, 9), text("x"), false);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->empty());
  EXPECT_NE(events().find(R"({"event":"wrong-password"})"), std::string::npos) << events();
}

}  // namespace
}  // namespace vexo::engine::proxy::anytls
