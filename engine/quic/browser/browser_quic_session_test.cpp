// The browser-like QUIC hello: the factory's refusals, the handshake core
// against the scripted TLS server, and whole handshakes of a bare ngtcp2
// client on BrowserQuicSession against ngtcp2's GnuTLS example server.
#include "engine/quic/browser/browser_quic_session.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "base/encoding/hex.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/quic/browser/browser_quic_handshake.hpp"
#include "engine/quic/browser/mini_quic_client_test_support.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::quic::browser {
namespace {

using tls13::Epoch;
using tls13::testing::extension_bytes;
using tls13::testing::joined_messages;

TEST(BrowserQuicTlsFactory, RefusesWhatItCannotStart) {
  const auto factory = make_browser_quic_tls({});
  struct Case {
    std::uint32_t version;
    std::string server_name;
    bool is_server;
    std::optional<session::IoErrorKind> refusal;
  };
  const Case cases[] = {
      {NGTCP2_PROTO_VER_V1, "example.com", false, std::nullopt},
      {NGTCP2_PROTO_VER_V1, "127.0.0.1", false, std::nullopt},
      {NGTCP2_PROTO_VER_V1, "[::1]", false, std::nullopt},
      {0xff00001d, "example.com", false, std::nullopt},
      {NGTCP2_PROTO_VER_V1, "not a name", false, session::IoErrorKind::InvalidInput},
      {NGTCP2_PROTO_VER_V1, "", false, session::IoErrorKind::InvalidInput},
      {0x6b3343cf, "example.com", false, session::IoErrorKind::Unsupported},
      {0xff00001c, "example.com", false, session::IoErrorKind::Unsupported},
      {NGTCP2_PROTO_VER_V1, "example.com", true, session::IoErrorKind::Unsupported},
  };
  for (const auto& c : cases) {
    auto made = factory(QuicTlsRequest{c.version, c.is_server, c.server_name, {"h3"}});
    if (!c.refusal) {
      EXPECT_TRUE(made) << c.server_name;
    } else {
      ASSERT_FALSE(made) << c.server_name;
      EXPECT_EQ(made.error().kind(), *c.refusal) << c.server_name << ": " << made.error().message();
    }
  }
}

TEST(BrowserTransportParameters, RewrittenOrSentAsTheyAreWithAWarning) {
  const auto random = tparams::system_random_source();
  const Bytes own{0x01, 0x02, 0x40, 0x64, 0x20, 0x01, 0x10};
  {
    log::CaptureSink logs;
    auto params = tparams::parse_transport_parameters(browser_transport_parameters(own, random, NGTCP2_PROTO_VER_V1));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->size(), 4u);
    EXPECT_TRUE(logs.events().empty());
  }
  const Bytes broken{0x01, 0x05, 0x00};
  log::CaptureSink logs;
  EXPECT_EQ(browser_transport_parameters(broken, random, NGTCP2_PROTO_VER_V1), broken);
  auto warning = log::testing::first_starting(logs,
                                              "the QUIC implementation's transport parameters could not be parsed");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
}

class BrowserQuicHandshakeTest : public tls13::testing::PkiTest {};

TEST_F(BrowserQuicHandshakeTest, HandshakeDataReportedExactlyOnce) {
  tls13::testing::ScriptOptions options;
  options.certificate = proxy::transport::testing::cert_der(pki_->server.get());
  options.key = pki_->server_key.get();
  const Bytes h3{0x00, 0x03, 0x02, 'h', '3'};
  const Bytes params{0x01, 0x02, 0x40, 0x64};
  options.ee_extensions = extension_bytes(tls13::hello::ext_type::kAlpn, h3);
  const Bytes tp = extension_bytes(tls13::hello::ext_type::kQuicTransportParameters, params);
  options.ee_extensions.insert(options.ee_extensions.end(), tp.begin(), tp.end());
  tls13::testing::ScriptedServer server(options);

  auto config = tls13::testing::client_config(tls13::BrowserFingerprint::ChromeQuic154, "test.vexo.local",
                                              tls13::testing::verifier_trusting(pki_->ca.get()), {"h3"});
  config.quic_transport_parameters = Bytes{0x01, 0x01, 0x00};
  BrowserQuicHandshake handshake(std::move(config));
  ASSERT_TRUE(handshake.start());
  auto hello = handshake.next_event();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(handshake.export_keying_material("EXPORTER-test", {}, 32));

  // The ServerHello tells no protocol yet.
  auto first = handshake.read_handshake(Epoch::Initial, server.server_hello(hello->data));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(*first);
  while (handshake.next_event()) {
  }
  // EncryptedExtensions alone names it; the rest of the flight adds nothing.
  const auto flight = server.flight();
  auto second = handshake.read_handshake(Epoch::Handshake, flight.at(0));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(*second);
  EXPECT_EQ(handshake.summary().alpn, "h3");
  std::vector<Bytes> rest(flight.begin() + 1, flight.end());
  auto third = handshake.read_handshake(Epoch::Handshake, joined_messages(rest));
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_FALSE(*third);
  EXPECT_TRUE(handshake.done());
  const Bytes ticket = {4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 7, 7, 0, 0};
  auto fourth = handshake.read_handshake(Epoch::Application, ticket);
  ASSERT_TRUE(fourth) << fourth.error().text;
  EXPECT_FALSE(*fourth);
  EXPECT_EQ(handshake.summary().peer_quic_transport_parameters, params);

  auto a = handshake.export_keying_material("EXPORTER-test", {}, 32);
  auto b = handshake.export_keying_material("EXPORTER-other", {}, 32);
  auto c = handshake.export_keying_material("EXPORTER-test", Bytes{1}, 32);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*handshake.export_keying_material("EXPORTER-test", {}, 32), *a);
}

// ngtcp2's example server (GnuTLS, HTTP/3 over nghttp3) on a loopback
// port, serving one file, with the test PKI's server certificate.
class GtlsServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kBody = "vexo browser quic hello\n";

  static void SetUpTestSuite() {
    auto program = engine::test_support::require_program("gtlsserver", "ngtcp2-server");
    if (!program) {
      skip_ = program.error();
      return;
    }
    program_ = *program;
    pki_ = std::make_unique<proxy::transport::testing::TestPki>();
    // The server runs as nobody when this is root: its folder must be in reach.
    dir_ = std::make_unique<engine::test_support::ScratchDir>("quic-browser",
                                                              engine::test_support::ScratchReach::OtherUsers);
    const auto& d = dir_->path();
    std::filesystem::create_directories(d / "htdocs");
    engine::test_support::write_text(d / "htdocs" / "index.html", kBody);
    pki_->write_ca((d / "ca.pem").string());
    pki_->write_server((d / "server.pem").string(), (d / "server.key").string());
    engine::test_support::hand_to_unprivileged(d);
  }
  static void TearDownTestSuite() {
    servers_.clear();
    dir_.reset();
    pki_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The port of a server started with `options` (once per suite).
  static std::expected<std::uint16_t, std::string> server(const std::vector<std::string>& options = {}) {
    std::string key;
    for (const auto& o : options) key += o + " ";
    if (auto it = servers_.find(key); it != servers_.end()) return it->second.port;
    const auto& d = dir_->path();
    // The port was free a moment ago; a test running beside this one may
    // take it before the server binds it, so a failed start tries another.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint16_t port = engine::test_support::free_loopback_port(SOCK_DGRAM);
      auto peer = std::make_unique<engine::test_support::PeerProcess>(
          "gtlsserver" + std::to_string(servers_.size()) + "-" + std::to_string(attempt), d);
      std::vector<std::string> argv{program_, "-q", "-d", (d / "htdocs").string()};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(),
                  {"127.0.0.1", std::to_string(port), (d / "server.key").string(), (d / "server.pem").string()});
      engine::test_support::PeerOptions peer_options;
      peer_options.unprivileged = true;
      auto started = peer->start(argv, peer_options);
      if (started) started = peer->wait_udp(port);
      if (started) {
        servers_.emplace(key, Server{port, std::move(peer)});
        return port;
      }
      why = started.error();
    }
    return std::unexpected(why);
  }

  static tls::TrustedRootsPtr test_roots() {
    auto roots = tls::TrustedRoots::from_pem_file(dir_->path() / "ca.pem");
    return roots ? *roots : nullptr;
  }
  static std::string server_pin() {
    const Bytes der = proxy::transport::testing::cert_der(pki_->server.get());
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    return encoding::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  }
  static testing::MiniQuicClient::Options client_options(BrowserQuicTlsOptions tls, std::uint16_t port) {
    testing::MiniQuicClient::Options o;
    o.port = port;
    o.server_name = "test.vexo.local";
    o.tls = make_browser_quic_tls(std::move(tls));
    return o;
  }

  struct Server {
    std::uint16_t port;
    std::unique_ptr<engine::test_support::PeerProcess> process;
  };
  static inline std::string skip_;
  static inline std::string program_;
  static inline std::unique_ptr<proxy::transport::testing::TestPki> pki_;
  static inline std::unique_ptr<engine::test_support::ScratchDir> dir_;
  static inline std::map<std::string, Server> servers_;
};

TEST_F(GtlsServerTest, HandshakeAndARequestOnAStream) {
  auto port = server();
  ASSERT_TRUE(port) << port.error();
  BrowserQuicTlsOptions tls;
  tls.roots = test_roots();
  testing::MiniQuicClient client(client_options(tls, *port));
  ASSERT_EQ(client.start(), std::nullopt);
  ASSERT_EQ(client.handshake(), std::nullopt);
  EXPECT_EQ(client.backend().alpn(), "h3");
  ASSERT_EQ(client.backend().peer_certificates().size(), 1u);
  EXPECT_EQ(client.backend().peer_certificates()[0], proxy::transport::testing::cert_der(pki_->server.get()));
  EXPECT_EQ(client.backend().failure(), std::nullopt);
  auto exported = client.backend().export_keying_material("EXPORTER-vexo", {}, 32);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->size(), 32u);

  auto stream = client.send_request(testing::h3_get_request("test.vexo.local", "/index.html"));
  ASSERT_TRUE(stream);
  ASSERT_EQ(client.run_until([&] { return client.finished(*stream); }), std::nullopt);
  const auto& response = client.received().at(*stream);
  ASSERT_FALSE(response.empty());
  EXPECT_EQ(response[0], 0x01);  // a HEADERS frame first
  const std::string text(response.begin(), response.end());
  EXPECT_NE(text.find(kBody), std::string::npos);
}

TEST_F(GtlsServerTest, TheHelloIsChromeQuic154WithChromesTransportParameters) {
  auto port = server();
  ASSERT_TRUE(port) << port.error();
  std::vector<Bytes> sent_params;
  std::vector<std::vector<std::uint16_t>> orders;
  std::vector<std::vector<std::uint64_t>> param_orders;
  for (int attempt = 0; attempt < 2; ++attempt) {
    BrowserQuicTlsOptions tls;
    tls.roots = test_roots();
    tls.on_transport_parameters = [&](std::span<const std::uint8_t> p) {
      sent_params.emplace_back(p.begin(), p.end());
    };
    testing::MiniQuicClient client(client_options(tls, *port));
    ASSERT_EQ(client.start(), std::nullopt);
    ASSERT_EQ(client.handshake(), std::nullopt);

    auto crypto = testing::open_client_initials(client.sent());
    ASSERT_TRUE(crypto);
    ASSERT_GE(crypto->size(), 4u);
    const std::size_t hello_len = (std::size_t{(*crypto)[1]} << 16) | ((*crypto)[2] << 8) | (*crypto)[3];
    ASSERT_GE(crypto->size(), 4 + hello_len);
    auto hello = tls13::testing::read_client_hello(View(*crypto).first(4 + hello_len));
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->session_id.empty());

    // The profile's extensions and the transport parameters, nothing else.
    tls13::hello::HelloInputs inputs;
    inputs.fingerprint = tls13::BrowserFingerprint::ChromeQuic154;
    inputs.server_name = "test.vexo.local";
    inputs.alpn = {"h3"};
    inputs.hybrid = Bytes(tls13::hello::kHybridShareBytes);
    std::multiset<std::uint16_t> expected;
    for (const auto& e : tls13::hello::build_hello_spec(inputs).extensions) {
      expected.insert(tls13::hello::extension_type(e));
    }
    expected.insert(tls13::hello::ext_type::kQuicTransportParameters);
    std::multiset<std::uint16_t> seen;
    std::vector<std::uint16_t> order;
    for (const auto& [type, body] : hello->extensions) {
      seen.insert(type);
      order.push_back(type);
    }
    EXPECT_EQ(seen, expected);
    orders.push_back(order);
    ASSERT_TRUE(hello->share(tls13::hello::group::kX25519MlKem768));
    ASSERT_TRUE(hello->share(tls13::hello::group::kX25519));

    const Bytes* body = hello->extension(tls13::hello::ext_type::kQuicTransportParameters);
    ASSERT_TRUE(body);
    ASSERT_EQ(sent_params.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_EQ(*body, sent_params.back());
    auto params = tparams::parse_transport_parameters(*body);
    ASSERT_TRUE(params);
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, Bytes> by_id;
    for (const auto& p : *params) {
      ids.push_back(p.id);
      EXPECT_TRUE(by_id.emplace(p.id, p.value).second) << "repeated id " << p.id;
    }
    param_orders.push_back(ids);
    EXPECT_EQ(by_id[tparams::kMaxDatagramFrameSize], (Bytes{0x80, 0x01, 0x00, 0x00}));
    EXPECT_EQ(by_id[tparams::kGoogleConnectionOptions], (Bytes{'O', 'R', 'I', 'G'}));
    const Bytes& info = by_id[tparams::kVersionInformation];
    ASSERT_EQ(info.size(), 12u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), (Bytes{0, 0, 0, 1}));
  }
  // Both the extensions and the parameters are shuffled per connection
  // (the chance of two equal orders is below one in 10^8).
  EXPECT_NE(orders[0], orders[1]);
  EXPECT_NE(param_orders[0], param_orders[1]);
}

TEST_F(GtlsServerTest, CertificateChecks) {
  struct Case {
    const char* name;
    bool test_roots;
    std::optional<std::string> pin;
    bool skip;
    bool accepted;
  };
  auto port = server();
  ASSERT_TRUE(port) << port.error();
  const std::string wrong_pin(64, '0');
  std::string upper_pin = server_pin();
  std::transform(upper_pin.begin(), upper_pin.end(), upper_pin.begin(), ::toupper);
  const Case cases[] = {
      {"system roots", false, std::nullopt, false, false},
      {"skip", false, std::nullopt, true, true},
      {"pin and skip", false, upper_pin, true, true},
      {"wrong pin and skip", false, wrong_pin, true, false},
      {"pin without skip still checks the chain", false, server_pin(), false, false},
      {"pin and test roots", true, server_pin(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserQuicTlsOptions tls;
    if (c.test_roots) tls.roots = test_roots();
    tls.certificate_pin = c.pin;
    tls.skip_cert_verify = c.skip;
    testing::MiniQuicClient client(client_options(tls, *port));
    ASSERT_EQ(client.start(), std::nullopt);
    const auto failed = client.handshake();
    if (c.accepted) {
      EXPECT_EQ(failed, std::nullopt);
      continue;
    }
    ASSERT_TRUE(failed);
    // CONNECTION_CLOSE with CRYPTO_ERROR plus the alert, and the reason in words.
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(client.conn());
    EXPECT_NE(alert, 0);
    EXPECT_EQ(client.local_close_code(), NGTCP2_CRYPTO_ERROR + alert);
    ASSERT_TRUE(client.backend().failure());
    EXPECT_FALSE(client.backend().failure()->empty());
  }
}

// Real traffic under every suite, after a Retry and over a key update.
TEST_F(GtlsServerTest, SuitesRetryAndKeyUpdate) {
  const std::string base = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    std::uint32_t version;
    bool key_update;
    std::optional<std::uint16_t> suite;
  };
  const Case cases[] = {
      {"AES-128-GCM", {"--ciphers=" + base + "+AES-128-GCM"}, NGTCP2_PROTO_VER_V1, false, 0x1301},
      {"AES-256-GCM", {"--ciphers=" + base + "+AES-256-GCM"}, NGTCP2_PROTO_VER_V1, true, 0x1302},
      {"ChaCha20-Poly1305", {"--ciphers=" + base + "+CHACHA20-POLY1305"}, NGTCP2_PROTO_VER_V1, true, 0x1303},
      {"Retry", {"-V"}, NGTCP2_PROTO_VER_V1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = server(c.server_options);
    ASSERT_TRUE(port) << port.error();
    BrowserQuicTlsOptions tls;
    tls.roots = test_roots();
    auto options = client_options(tls, *port);
    options.version = c.version;
    testing::MiniQuicClient client(std::move(options));
    ASSERT_EQ(client.start(), std::nullopt);
    ASSERT_EQ(client.handshake(), std::nullopt);
    if (c.key_update) {
      // Our side may update once the handshake is confirmed.
      ASSERT_EQ(client.run_until([&] {
        return client.confirmed() && ngtcp2_conn_initiate_key_update(client.conn(), testing::now_ns()) == 0;
      }),
                std::nullopt);
    }
    auto stream = client.send_request(testing::h3_get_request("test.vexo.local", "/index.html"));
    ASSERT_TRUE(stream);
    ASSERT_EQ(client.run_until([&] { return client.finished(*stream); }), std::nullopt);
    const auto& response = client.received().at(*stream);
    EXPECT_NE(std::string(response.begin(), response.end()).find(kBody), std::string::npos);
    EXPECT_EQ(ngtcp2_conn_get_negotiated_version(client.conn()), c.version);
    if (c.suite) {
      const auto suite = static_cast<CipherSuite>(*c.suite);
      const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(client.conn());
      EXPECT_EQ(ctx->md.native_handle, tls13::suite_digest(suite));
      EXPECT_EQ(ctx->max_encryption == (std::uint64_t{1} << 62), suite == CipherSuite::Chacha20Poly1305Sha256);
    }
  }
}

// Draft-29: the drafts' Initial salt, and the transport parameters under
// the drafts' code point 0xffa5. ngtcp2 0.12's GnuTLS server reads them
// only under version 1's 0x39 and ends the handshake with a TLS alert; that
// it answers at all (a CONNECTION_CLOSE we open) shows it read our Initial
// under the draft salt.
TEST_F(GtlsServerTest, DraftVersion) {
  auto port = server();
  ASSERT_TRUE(port) << port.error();
  BrowserQuicTlsOptions tls;
  tls.roots = test_roots();
  auto options = client_options(tls, *port);
  options.version = 0xff00001d;
  testing::MiniQuicClient client(std::move(options));
  ASSERT_EQ(client.start(), std::nullopt);
  const auto failed = client.handshake();
  if (failed) {
    ASSERT_TRUE(client.peer_close_code()) << *failed;
    EXPECT_GT(*client.peer_close_code(), NGTCP2_CRYPTO_ERROR) << *failed;
    EXPECT_LE(*client.peer_close_code(), NGTCP2_CRYPTO_ERROR + 0xff) << *failed;
  }
  auto crypto = testing::open_client_initials(client.sent());
  ASSERT_TRUE(crypto && crypto->size() > 4);
  auto hello = tls13::testing::read_client_hello(*crypto);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->extension(0xffa5));
  EXPECT_FALSE(hello->extension(tls13::hello::ext_type::kQuicTransportParameters));
}

}  // namespace
}  // namespace vexo::engine::quic::browser
