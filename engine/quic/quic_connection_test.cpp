#include "engine/quic/quic_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic {
namespace {

namespace asio = boost::asio;
using engine::test_support::run;
using namespace test_support;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return out;
}

asio::awaitable<void> write_and_end(QuicStream& stream, const Bytes& data, bool& done) {
  auto written = co_await stream.write(data);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
  auto ended = co_await stream.shutdown();
  EXPECT_TRUE(ended.has_value());
  done = written.has_value() && ended.has_value();
}

// Both ends agree on what the handshake settled.
void check_handshake(QuicConnection& c, QuicConnection& s) {
  const std::optional<std::string> alpn = std::string("vexo-test");
  EXPECT_EQ(c.alpn(), alpn);
  EXPECT_EQ(s.alpn(), alpn);
  EXPECT_FALSE(c.close_reason());
  EXPECT_FALSE(c.peer_certificates().empty());
  const Bytes context = engine::test_support::text("ctx");
  auto a = c.export_keying_material("EXPORTER-test", context, 32);
  auto b = s.export_keying_material("EXPORTER-test", context, 32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  auto other = c.export_keying_material("EXPORTER-other", context, 32);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*a, *other);
  const QuicStats stats = c.stats();
  EXPECT_GT(stats.packets_sent, 0u);
  EXPECT_GT(stats.smoothed_rtt.count(), 0);
  EXPECT_GE(stats.path_mtu, 1200u);
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certificates() == nullptr || !test_roots()) GTEST_SKIP() << "openssl could not make the test certificates";
  }

  // A listener that echoes every stream, and its address.
  UdpEndpoint start_echo(QuicListenerConfig config = listener_config()) {
    listener_ = listen(io_, std::move(config));
    EXPECT_TRUE(listener_);
    asio::co_spawn(io_, echo_server(*listener_), asio::detached);
    return listener_->local_endpoints().front();
  }

  asio::awaitable<IoResult<QuicConnectionPtr>> dial(UdpEndpoint server, QuicClientConfig config) {
    auto socket = loopback_socket(io_);
    co_return co_await QuicConnection::connect(std::move(socket), server, std::move(config));
  }
  asio::awaitable<IoResult<QuicConnectionPtr>> dial(UdpEndpoint server) { return dial(server, client_config()); }

  // Runs a test's coroutine with the peers on the test's io_context.
  void go(asio::awaitable<void> task) {
    run(io_, finished(std::move(task)), std::chrono::seconds(60));
  }
  static asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  asio::io_context io_;
  std::unique_ptr<QuicListener> listener_;
};

TEST_F(QuicTest, HandshakeAgreesOnAlpnExporterAndChain) {
  listener_ = listen(io_);
  ASSERT_TRUE(listener_);
  const auto server = listener_->local_endpoints().front();
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    auto accepted = co_await listener_->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    check_handshake(**client, **accepted);
  }());
}

TEST_F(QuicTest, BidiStreamCarriesAMebibyteEachWay) {
  const auto server = start_echo();
  go([&]() -> asio::awaitable<void> {
    auto client = co_await dial(server);
    CO_ASSERT_TRUE(client.has_value());
    auto stream = co_await (*client)->open_bidi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    const Bytes data = pattern(1 << 20, 7);
    // The write and the read go on at once, as a relay's two directions.
    bool wrote = false;
    asio::co_spawn(io_, write_and_end(**stream, data, wrote), asio::detached);
    auto back = co_await read_all(**stream);
    EXPECT_TRUE(wrote);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), data.size());
    EXPECT_TRUE(*back == data);
  }());
}

}  // namespace
}  // namespace vexo::engine::quic
