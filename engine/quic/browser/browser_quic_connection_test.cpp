// QuicConnection with the browser hello against the QUIC layer's own
// listener (GnuTLS): the handshake, a stream each way, datagrams and the
// exporter on both sides, the hello as it leaves the socket, and a refused
// certificate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <set>

#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/browser/mini_quic_client_test_support.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/scripted_server_test_support.hpp"

namespace vexo::engine::quic::browser {
namespace {

namespace asio = boost::asio;
using namespace quic::test_support;

// Keeps a copy of every datagram sent through it.
class RecordingSocket final : public ForwardingSocket {
 public:
  RecordingSocket(DatagramSocketPtr inner, std::shared_ptr<std::vector<Bytes>> sent)
      : ForwardingSocket(std::move(inner)), sent_(std::move(sent)) {}
  IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    sent_->emplace_back(data.begin(), data.end());
    return inner_->send_to(to, data);
  }

 private:
  std::shared_ptr<std::vector<Bytes>> sent_;
};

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

  void go(asio::awaitable<void> task) { run_to_end(io_, std::move(task)); }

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

// The hello as it leaves: ChromeQuic154's extensions with the rewritten
// parameters of the connection's own settings.
TEST_F(BrowserQuicConnectionTest, FirstInitialsCarryTheBrowserHello) {
  go([&]() -> asio::awaitable<void> {
    auto sent = std::make_shared<std::vector<Bytes>>();
    BrowserQuicTlsOptions tls;
    tls.roots = test_roots();
    Bytes advertised;
    tls.on_transport_parameters = [&](std::span<const std::uint8_t> p) { advertised.assign(p.begin(), p.end()); };
    auto socket = std::make_unique<RecordingSocket>(loopback_socket(io_), sent);
    auto client = co_await QuicConnection::connect(std::move(socket), server_, browser_client_config(tls));
    CO_ASSERT_TRUE(client.has_value());
    auto crypto = testing::open_client_initials(*sent);
    CO_ASSERT_TRUE(crypto.has_value());
    auto hello = tls13::testing::read_client_hello(*crypto);
    CO_ASSERT_TRUE(hello.has_value());
    tls13::hello::HelloInputs inputs;
    inputs.fingerprint = tls13::BrowserFingerprint::ChromeQuic154;
    inputs.server_name = "localhost";
    inputs.alpn = test_alpn();
    inputs.hybrid = Bytes(tls13::hello::kHybridShareBytes);
    std::multiset<std::uint16_t> expected{tls13::hello::ext_type::kQuicTransportParameters};
    for (const auto& e : tls13::hello::build_hello_spec(inputs).extensions) {
      expected.insert(tls13::hello::extension_type(e));
    }
    std::multiset<std::uint16_t> seen;
    for (const auto& [type, body] : hello->extensions) seen.insert(type);
    EXPECT_EQ(seen, expected);
    const Bytes* body = hello->extension(tls13::hello::ext_type::kQuicTransportParameters);
    CO_ASSERT_TRUE(body != nullptr);
    EXPECT_EQ(*body, advertised);
    auto params = tparams::parse_transport_parameters(*body);
    CO_ASSERT_TRUE(params.has_value());
    bool datagrams = false;
    for (const auto& p : *params) {
      if (p.id == tparams::kMaxDatagramFrameSize) datagrams = p.value == Bytes{0x80, 0x01, 0x00, 0x00};
    }
    EXPECT_TRUE(datagrams);
    (*client)->close(0, "done");
  }());
}

TEST_F(BrowserQuicConnectionTest, RefusedCertificateEndsTheHandshakeWithItsReason) {
  go([&]() -> asio::awaitable<void> {
    // The test CA is not among the system's roots.
    auto config = browser_client_config({});
    auto client = co_await QuicConnection::connect(loopback_socket(io_), server_, std::move(config));
    CO_ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message().find("certificate"), std::string::npos) << client.error().message();
  }());
}

}  // namespace
}  // namespace vexo::engine::quic::browser
