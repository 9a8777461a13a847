// QuicConnection with the browser hello against the QUIC layer's own
// listener (GnuTLS): the handshake, a stream each way, datagrams and the
// exporter on both sides, and a refused certificate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic::browser {
namespace {

namespace asio = boost::asio;
using namespace quic::test_support;

QuicClientConfig browser_client_config(BrowserQuicTlsOptions tls) {
  QuicClientConfig config = client_config();
  config.tls = make_browser_quic_tls(std::move(tls));
  config.transport.max_datagram_frame_size = kBrowserMaxDatagramFrameSize;
  return config;
}

class BrowserQuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certificates() == nullptr || !test_roots()) GTEST_SKIP() << "openssl could not make the test certificates";
    listener_ = listen(io_);
    ASSERT_TRUE(listener_);
    server_ = listener_->local_endpoints().front();
  }

  void go(asio::awaitable<void> task) {
    engine::test_support::run(io_, done(std::move(task)), std::chrono::seconds(60));
  }
  static asio::awaitable<bool> done(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  asio::io_context io_;
  std::unique_ptr<QuicListener> listener_;
  UdpEndpoint server_;
};

TEST_F(BrowserQuicConnectionTest, HandshakeStreamDatagramsAndExporter) {
  go([&]() -> asio::awaitable<void> {
    BrowserQuicTlsOptions tls;
    tls.roots = test_roots();
    auto client = co_await QuicConnection::connect(loopback_socket(io_), server_, browser_client_config(tls));
    CO_ASSERT_TRUE(client.has_value());
    auto accepted = co_await listener_->accept();
    CO_ASSERT_TRUE(accepted.has_value());
    auto& c = **client;
    auto& s = **accepted;
    EXPECT_EQ(c.alpn(), std::optional<std::string>("vexo-test"));
    EXPECT_EQ(s.alpn(), std::optional<std::string>("vexo-test"));
    EXPECT_EQ(c.peer_certificates().size(), 1u);
    const Bytes context{'c', 't', 'x'};
    auto ours = c.export_keying_material("EXPORTER-test", context, 32);
    auto theirs = s.export_keying_material("EXPORTER-test", context, 32);
    CO_ASSERT_TRUE(ours.has_value() && theirs.has_value());
    EXPECT_EQ(*ours, *theirs);

    asio::co_spawn(io_, echo_connection(*accepted), asio::detached);
    auto stream = co_await c.open_bidi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    Bytes data(200 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    auto written = co_await (*stream)->write(data);
    CO_ASSERT_TRUE(written.has_value());
    CO_ASSERT_TRUE((co_await (*stream)->shutdown()).has_value());
    auto back = co_await read_all(**stream);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == data);

    // The server takes datagrams as large as one packet carries.
    const auto room = c.max_datagram_size();
    CO_ASSERT_TRUE(room.has_value());
    const Bytes datagram(*room, 0x5a);
    CO_ASSERT_TRUE(c.send_datagram(datagram).has_value());
    auto got = co_await s.read_datagram();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, datagram);
    CO_ASSERT_TRUE(s.send_datagram(Bytes{1, 2, 3}).has_value());
    auto reply = co_await c.read_datagram();
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (Bytes{1, 2, 3}));
    c.close(0, "done");
  }());
}

TEST_F(BrowserQuicConnectionTest, RefusedCertificateEndsTheHandshakeWithItsReason) {
  go([&]() -> asio::awaitable<void> {
    // The test CA is not among the system's roots.
    auto client = co_await QuicConnection::connect(loopback_socket(io_), server_, browser_client_config({}));
    CO_ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message().find("certificate"), std::string::npos) << client.error().message();
  }());
}

}  // namespace
}  // namespace vexo::engine::quic::browser
