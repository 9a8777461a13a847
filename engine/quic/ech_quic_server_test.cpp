// The ECH test server as a QUIC server backend, behind our listener: each
// client hello (GnuTLS's, ours with GREASE or a real offer, with and
// without a HelloRetryRequest) gets its QUIC handshake, streams and
// exporter, and the server's record shows what the hello carried.

#include "engine/quic/ech_quic_server_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::quic {
namespace {

namespace asio = boost::asio;
using engine::test_support::run;
using namespace test_support;
using tls13::testing::EchServerOptions;
using tls13::testing::EchServerSetup;
using tls13::testing::EchServerSetupPtr;

// The test CA, as ECH setups take it and as clients trust it.
struct Pki {
  proxy::transport::testing::TestPki pki;
  engine::test_support::ScratchDir dir{"ech-quic-ca"};
  tls::TrustedRootsPtr roots;
  Pki() {
    pki.write_ca((dir / "ca.pem").string());
    auto read = tls::TrustedRoots::from_pem_file(dir / "ca.pem");
    if (read) roots = *read;
  }
};
Pki& pki() {
  static Pki made;
  return made;
}

EchServerSetupPtr setup_of(EchServerOptions options) {
  options.ca = pki().pki.ca.get();
  options.ca_key = pki().pki.ca_key.get();
  options.alpn = test_alpn();
  return EchServerSetup::create(std::move(options));
}

asio::awaitable<void> write_and_end(QuicStream& stream, Bytes data) {
  (void)co_await stream.write(data);
  (void)co_await stream.shutdown();
}

struct HelloCase {
  const char* label;
  bool ours;         // our TLS client (the browser backend), else GnuTLS
  bool stock;        // ours with the stock-shaped hello
  bool list;         // a real offer with the server's list, else GREASE (ours) or none
  bool hello_retry;  // the server asks for a second hello first
};

class EchQuicServer : public ::testing::TestWithParam<HelloCase> {};

TEST_P(EchQuicServer, HandshakeStreamsAndExporterForEachHello) {
  const HelloCase& c = GetParam();
  ASSERT_TRUE(pki().roots);
  EchServerOptions server_options;
  server_options.hello_retry = c.hello_retry;
  const auto setup = setup_of(server_options);
  const auto log = std::make_shared<testing::EchQuicSeenLog>();
  asio::io_context io;
  QuicListenerConfig listener_config;
  listener_config.alpn = test_alpn();
  listener_config.tls = testing::make_ech_quic_server_tls(setup, log);
  auto listener = listen(io, std::move(listener_config));
  ASSERT_TRUE(listener);
  const UdpEndpoint server = listener->local_endpoints().front();

  // With an offer the certificate must be the inner name's, else the
  // public name's: the check trusts the test CA and nothing else.
  QuicClientConfig config;
  config.server_name = c.list ? setup->options().inner_name : setup->options().public_name;
  config.alpn = test_alpn();
  if (c.ours) {
    browser::BrowserQuicTlsOptions options;
    options.roots = pki().roots;
    options.stock_hello = c.stock;
    if (c.list) options.ech_config_list = setup->config_list();
    config.tls = browser::make_browser_quic_tls(std::move(options));
    if (!c.stock) config.transport.max_datagram_frame_size = browser::kBrowserMaxDatagramFrameSize;
  } else {
    config.tls = make_gnutls_client_tls(tls::make_default_tls_verifier(std::nullopt, false, pki().roots));
  }

  // Named: GCC 12 and a lambda coroutine's captures.
  const auto session = [&]() -> asio::awaitable<bool> {
    auto client = co_await QuicConnection::connect(loopback_socket(io), server, config);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    CO_REQUIRE(client.has_value());
    auto accepted = co_await listener->accept();
    CO_REQUIRE(accepted.has_value());
    asio::co_spawn(io, echo_connection(*accepted), asio::detached);

    EXPECT_EQ((*client)->alpn(), test_alpn().front());
    EXPECT_EQ((*accepted)->alpn(), test_alpn().front());
    const Bytes context = engine::test_support::text("ctx");
    auto mine = (*client)->export_keying_material("EXPORTER-test", context, 32);
    auto theirs = (*accepted)->export_keying_material("EXPORTER-test", context, 32);
    CO_REQUIRE(mine.has_value() && theirs.has_value());
    EXPECT_EQ(*mine, *theirs);

    auto stream = co_await (*client)->open_bidi_stream();
    CO_REQUIRE(stream.has_value());
    const Bytes data = engine::test_support::text("through the ECH test server");
    asio::co_spawn(asio::make_strand(io), write_and_end(**stream, data), asio::detached);
    auto back = co_await read_all(**stream);
    CO_REQUIRE(back.has_value());
    EXPECT_EQ(*back, data);
    co_return true;
  };
  EXPECT_TRUE(run(io, session(), std::chrono::seconds(60)));

  const auto seen = log->connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outer_sni, setup->options().public_name);
  EXPECT_EQ(seen[0].inner_sni, c.list ? std::optional(setup->options().inner_name) : std::nullopt);
  EXPECT_EQ(seen[0].ech_offered, c.ours);
  EXPECT_EQ(seen[0].ech_accepted, c.list);
  EXPECT_EQ(seen[0].hello_retried, c.hello_retry);
  EXPECT_TRUE(seen[0].client_quic_transport_parameters.has_value());
  EXPECT_TRUE(seen[0].handshake_ok) << seen[0].failure;
  EXPECT_EQ(seen[0].failure, "");
  listener->close();
}

INSTANTIATE_TEST_SUITE_P(Hellos, EchQuicServer,
                         ::testing::Values(HelloCase{"standard", false, false, false, false},
                                           HelloCase{"browser_grease", true, false, false, false},
                                           HelloCase{"browser_offer", true, false, true, false},
                                           HelloCase{"browser_offer_hello_retry", true, false, true, true},
                                           HelloCase{"stock_offer", true, true, true, false},
                                           HelloCase{"stock_offer_hello_retry", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vexo::engine::quic
