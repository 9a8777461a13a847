// Tls13Connection against OpenSSL's TLS 1.3 server in the same process.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>

#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;
using hello::group::kFfdhe2048;
using hello::group::kFfdhe3072;
using hello::group::kSecp256r1;
using hello::group::kSecp384r1;
using hello::group::kSecp521r1;
using hello::group::kX25519;

constexpr const char* kName = "test.vexo.local";
constexpr BrowserFingerprint kTcpProfiles[] = {BrowserFingerprint::Chrome131, BrowserFingerprint::Ios26,
                                               BrowserFingerprint::ChromeAndroid149, BrowserFingerprint::Edge150,
                                               BrowserFingerprint::Firefox152};

class ConnectionTest : public PkiTest {
 protected:
  static ServerSetup setup() {
    ServerSetup s;
    s.cert = pki_->server.get();
    s.key = pki_->server_key.get();
    return s;
  }
  static ClientConfig config(BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131,
                             std::vector<std::string> alpn = {}) {
    return client_config(fingerprint, kName, verifier_trusting(pki_->ca.get()), std::move(alpn));
  }

  // A handshake with `server`; the client's error when it fails.
  static TlsResult<std::unique_ptr<Tls13Connection>> connect(ClientConfig c, OpensslServer& server,
                                                             Bytes* client_sent = nullptr) {
    auto client = Tls13Connection::create(std::move(c));
    if (!client) return std::unexpected(client.error());
    if (auto pumped = pump(**client, server, client_sent); !pumped) return std::unexpected(pumped.error());
    EXPECT_TRUE((*client)->handshake_done());
    EXPECT_TRUE(server.done()) << server.error();
    return client;
  }

  // Data both ways over an established connection.
  static void exchange(Tls13Connection& client, OpensslServer& server, const Bytes& up, const Bytes& down) {
    ASSERT_TRUE(client.write_plaintext(up));
    ASSERT_TRUE(pump(client, server));
    EXPECT_EQ(server.take_received(), up);
    server.send(down);
    ASSERT_TRUE(pump(client, server));
    EXPECT_EQ(read_all(client), down);
  }
};

TEST_F(ConnectionTest, EveryTcpProfileWithEverySuite) {
  const std::pair<const char*, CipherSuite> suites[] = {
      {"TLS_AES_128_GCM_SHA256", CipherSuite::Aes128GcmSha256},
      {"TLS_AES_256_GCM_SHA384", CipherSuite::Aes256GcmSha384},
      {"TLS_CHACHA20_POLY1305_SHA256", CipherSuite::Chacha20Poly1305Sha256},
  };
  for (auto fingerprint : kTcpProfiles) {
    for (const auto& [name, suite] : suites) {
      SCOPED_TRACE(::testing::Message() << "profile " << int(fingerprint) << ", " << name);
      auto s = setup();
      s.ciphersuites = name;
      OpensslServer server(s);
      auto client = connect(config(fingerprint), server);
      ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
      EXPECT_EQ((*client)->summary().suite, suite);
      EXPECT_EQ((*client)->summary().group, kX25519);
      EXPECT_FALSE((*client)->summary().hello_retried);
      EXPECT_EQ((*client)->summary().peer_chain.size(), 1u);
      exchange(**client, server, bytes_of("ping from the client"), bytes_of("pong from the server"));
    }
  }
}

TEST_F(ConnectionTest, EveryOfferedGroupThroughAHelloRetry) {
  struct Case {
    BrowserFingerprint fingerprint;
    const char* server_groups;
    std::uint16_t group;
    bool retried;
  };
  const Case cases[] = {
      {BrowserFingerprint::Chrome131, "P-256", kSecp256r1, true},
      {BrowserFingerprint::Chrome131, "P-384", kSecp384r1, true},
      {BrowserFingerprint::Edge150, "P-384", kSecp384r1, true},
      {BrowserFingerprint::Ios26, "P-521", kSecp521r1, true},
      {BrowserFingerprint::Firefox152, "P-256", kSecp256r1, false},  // Firefox sends a P-256 share
      {BrowserFingerprint::Firefox152, "P-521", kSecp521r1, true},
      {BrowserFingerprint::Firefox152, "ffdhe2048", kFfdhe2048, true},
      {BrowserFingerprint::Firefox152, "ffdhe3072", kFfdhe3072, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "profile " << int(c.fingerprint) << ", " << c.server_groups);
    auto s = setup();
    s.groups = c.server_groups;
    OpensslServer server(s);
    std::vector<std::optional<std::uint16_t>> retries;
    auto cfg = config(c.fingerprint);
    cfg.on_hello_retry = [&](std::optional<std::uint16_t> group) -> TlsResult<void> {
      retries.push_back(group);
      return {};
    };
    auto client = connect(std::move(cfg), server);
    ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
    EXPECT_EQ((*client)->summary().group, c.group);
    EXPECT_EQ((*client)->summary().hello_retried, c.retried);
    EXPECT_EQ(retries, c.retried ? std::vector<std::optional<std::uint16_t>>{c.group}
                                 : std::vector<std::optional<std::uint16_t>>{});
    exchange(**client, server, bytes_of("up"), bytes_of("down"));
  }
}

TEST_F(ConnectionTest, StatelessRetryWithACookieKeepsTheShares) {
  auto s = setup();
  s.stateless_cookie = true;
  OpensslServer server(s);
  std::vector<std::optional<std::uint16_t>> retries;
  auto cfg = config();
  cfg.on_hello_retry = [&](std::optional<std::uint16_t> group) -> TlsResult<void> {
    retries.push_back(group);
    return {};
  };
  auto client = connect(std::move(cfg), server);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
  EXPECT_TRUE((*client)->summary().hello_retried);
  EXPECT_EQ((*client)->summary().group, kX25519);
  EXPECT_EQ(retries, std::vector<std::optional<std::uint16_t>>{std::nullopt});
  // Both hellos carry the same session id.
  ASSERT_EQ(server.hello_session_ids().size(), 2u);
  EXPECT_EQ(server.hello_session_ids()[0], server.hello_session_ids()[1]);
  exchange(**client, server, bytes_of("after the cookie"), bytes_of("ok"));
}

TEST_F(ConnectionTest, ATls12ServerIsRefused) {
  auto s = setup();
  s.tls12_only = true;
  OpensslServer server(s);
  Bytes client_sent;
  auto client = connect(config(), server, &client_sent);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "the server chose TLS 1.2; a browser-fingerprinted hello here speaks TLS 1.3 only");
  EXPECT_EQ(client.error().alert, alert::kProtocolVersion);
  // The last record the client sent is the fatal protocol_version alert.
  EXPECT_TRUE(ends_with_plain_alert(client_sent, alert::kProtocolVersion));
}

TEST_F(ConnectionTest, Alpn) {
  {
    auto s = setup();
    s.alpn = {"h2"};
    OpensslServer server(s);
    auto client = connect(config(BrowserFingerprint::Chrome131, {"h2", "http/1.1"}), server);
    ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
    EXPECT_EQ((*client)->summary().alpn, "h2");
  }
  {
    auto s = setup();
    OpensslServer server(s);
    auto client = connect(config(BrowserFingerprint::Chrome131, {"h2"}), server);
    ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
    EXPECT_FALSE((*client)->summary().alpn);
  }
  {
    auto s = setup();
    s.forced_alpn = "spdy/3";
    OpensslServer server(s);
    auto client = connect(config(BrowserFingerprint::Chrome131, {"h2", "http/1.1"}), server);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, "the server chose an ALPN protocol that was not offered");
    EXPECT_EQ(client.error().alert, alert::kIllegalParameter);
    EXPECT_EQ(server.error(), "sslv3 alert illegal parameter") << "the server got our alert";
  }
  {
    // The server refuses every protocol offered: its fatal alert names it.
    auto s = setup();
    s.alpn = {"h3"};
    OpensslServer server(s);
    auto client = connect(config(BrowserFingerprint::Chrome131, {"h2"}), server);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, TlsError::Kind::PeerAlert);
    EXPECT_EQ(client.error().text, "received fatal alert: no_application_protocol");
    EXPECT_EQ(client.error().alert, alert::kNoApplicationProtocol);
  }
}

TEST_F(ConnectionTest, RefusedCertificatesUseTheTlsLayerTexts) {
  const std::string pin = proxy::transport::testing::sha256_hex(pki_->server.get());
  const std::string wrong(64, '0');
  struct Case {
    const char* what;
    const char* server_name;
    CertificateVerifierPtr verifier;
    std::string text;
    std::uint8_t alert;
    const char* server_error;
  };
  const Case cases[] = {
      {"unknown CA", kName, verifier_trusting(nullptr),
       "certificate verify failed: unable to get local issuer certificate", alert::kUnknownCa,
       "tlsv1 alert unknown ca"},
      {"wrong name", "other.vexo.local", verifier_trusting(pki_->ca.get()),
       "certificate verify failed: hostname mismatch", alert::kBadCertificate, "sslv3 alert bad certificate"},
      {"wrong address", "127.0.0.2", verifier_trusting(pki_->ca.get()),
       "certificate verify failed: IP address mismatch", alert::kBadCertificate, "sslv3 alert bad certificate"},
      {"wrong pin", kName, verifier_trusting(pki_->ca.get(), wrong),
       "cert hash mismatch: found: " + pin + "\nexcept: " + wrong, alert::kBadCertificate,
       "sslv3 alert bad certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpensslServer server(setup());
    auto client = connect(client_config(BrowserFingerprint::Chrome131, c.server_name, c.verifier), server);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, TlsError::Kind::BadCertificate);
    EXPECT_EQ(client.error().text, c.text);
    EXPECT_EQ(client.error().alert, c.alert);
    EXPECT_EQ(server.error(), c.server_error);
  }
}

TEST_F(ConnectionTest, AcceptedCertificates) {
  const std::string pin = proxy::transport::testing::sha256_hex(pki_->server.get());
  struct Case {
    const char* what;
    const char* server_name;
    CertificateVerifierPtr verifier;
    std::string sni;  // what the server saw
  };
  const Case cases[] = {
      {"an address checked against the IP SAN, without SNI", "127.0.0.1", verifier_trusting(pki_->ca.get()), ""},
      {"a matching pin over an unknown CA, verification skipped", kName, verifier_trusting(nullptr, pin, true), kName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpensslServer server(setup());
    auto client = connect(client_config(BrowserFingerprint::Chrome131, c.server_name, c.verifier), server);
    ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
    const char* sni = SSL_get_servername(server.ssl(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(std::string(sni ? sni : ""), c.sni);
  }
}

// The stock-shaped hello and a hello without the server name against
// OpenSSL; an ECH offer OpenSSL cannot open ends the handshake with
// ech_required instead of going on under the public name.
TEST_F(ConnectionTest, StockHelloLeftOutNameAndAnUnopenedOffer) {
  struct Case {
    const char* what;
    bool stock;
    bool send_server_name;
    bool ech;
    std::string sni;  // what the server saw
  };
  const Case cases[] = {
      {"stock hello", true, true, false, kName},
      {"no server name", false, false, false, ""},
      {"stock hello without a server name", true, false, false, ""},
      {"ECH offer the server cannot open", true, true, true, kName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpensslServer server(setup());
    auto cfg = config();
    cfg.stock_hello = c.stock;
    cfg.send_server_name = c.send_server_name;
    if (c.ech) {
      // The public name is the certificate's, so only the refusal fails.
      cfg.ech_config_list = ech_list_of(ech_config_bytes(Bytes(32, 0x09), kName));
    }
    Bytes sent;
    auto client = Tls13Connection::create(std::move(cfg));
    ASSERT_TRUE(client);
    auto pumped = pump(**client, server, &sent);
    const char* sni = SSL_get_servername(server.ssl(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(std::string(sni ? sni : ""), c.sni);
    if (c.ech) {
      ASSERT_FALSE(pumped);
      EXPECT_EQ(pumped.error().text, "the server rejected ECH and sent no retry configurations");
      EXPECT_EQ(pumped.error().alert, alert::kEchRequired);
      EXPECT_FALSE((*client)->handshake_done());
      // OpenSSL 3.0 has no name for ech_required; it fails on the alert.
      EXPECT_FALSE(server.done());
      EXPECT_FALSE(server.error().empty());
      continue;
    }
    ASSERT_TRUE(pumped) << pumped.error().text << " (server: " << server.error() << ")";
    ASSERT_TRUE((*client)->handshake_done());
    exchange(**client, server, bytes_of("ping"), bytes_of("pong"));
  }
}

TEST_F(ConnectionTest, ServerKeys) {
  struct Case {
    const char* what;
    KeyPtr key;
    std::uint16_t scheme;
  };
  Case cases[] = {
      {"ECDSA P-256", KeyPtr(EVP_EC_gen("P-256")), 0x0403},
      {"ECDSA P-384", KeyPtr(EVP_EC_gen("P-384")), 0x0503},
      {"RSA 2048, signing with RSA-PSS", KeyPtr(EVP_RSA_gen(2048)), 0x0804},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertPtr cert = make_cert(c.key.get(), kName, pki_->ca.get(), pki_->ca_key.get(), "DNS:test.vexo.local", false);
    auto s = setup();
    s.cert = cert.get();
    s.key = c.key.get();
    OpensslServer server(s);
    auto client = connect(config(), server);
    ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
    EXPECT_EQ((*client)->summary().signature_scheme, c.scheme);
  }
}

TEST_F(ConnectionTest, AnEmptyCertificateAnswersACertificateRequest) {
  auto s = setup();
  s.request_certificate = true;
  OpensslServer server(s);
  auto client = connect(config(), server);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
  EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
  exchange(**client, server, bytes_of("anonymous"), bytes_of("fine"));
}

TEST_F(ConnectionTest, PaddedServerRecords) {
  auto s = setup();
  s.block_padding = 512;
  OpensslServer server(s);
  auto client = connect(config(BrowserFingerprint::Ios26), server);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
  exchange(**client, server, bytes_of("short"), Bytes(5000, 0x33));
}

TEST_F(ConnectionTest, ServerKeyUpdatesKeepDataFlowing) {
  OpensslServer server(setup());
  auto client = connect(config(), server);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
  for (bool requested : {true, false, true}) {
    server.key_update(requested);
    server.send(bytes_of("after the update"));
    ASSERT_TRUE(pump(**client, server));
    EXPECT_EQ(read_all(**client), bytes_of("after the update"));
    exchange(**client, server, bytes_of("client data"), bytes_of("server data"));
  }
}

TEST_F(ConnectionTest, LargeTransfersBothWays) {
  OpensslServer server(setup());
  auto client = connect(config(), server);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";
  Bytes payload(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

  Bytes up;
  for (std::size_t at = 0; at < payload.size(); at += 100000) {
    const auto piece = View(payload).subspan(at, std::min<std::size_t>(100000, payload.size() - at));
    ASSERT_TRUE((*client)->write_plaintext(piece));
    ASSERT_TRUE(pump(**client, server));
    const Bytes got = server.take_received();
    up.insert(up.end(), got.begin(), got.end());
  }
  EXPECT_EQ(up, payload);

  Bytes down;
  for (std::size_t at = 0; at < payload.size(); at += 70000) {
    server.send(View(payload).subspan(at, std::min<std::size_t>(70000, payload.size() - at)));
    ASSERT_TRUE(pump(**client, server));
    const Bytes got = read_all(**client);
    down.insert(down.end(), got.begin(), got.end());
  }
  EXPECT_EQ(down, payload);
}

TEST_F(ConnectionTest, CloseNotifyAndEof) {
  {
    OpensslServer server(setup());
    auto client = connect(config(), server);
    ASSERT_TRUE(client);
    server.send(bytes_of("last words"));
    server.shutdown();
    ASSERT_TRUE(pump(**client, server));
    EXPECT_TRUE((*client)->peer_closed());
    EXPECT_EQ(read_all(**client), bytes_of("last words"));
    EXPECT_TRUE((*client)->feed_eof());
    // Our close_notify reaches the server.
    (*client)->close();
    ASSERT_TRUE(pump(**client, server));
    EXPECT_TRUE(server.closed());
    EXPECT_FALSE((*client)->write_plaintext(bytes_of("too late")));
  }
  {
    OpensslServer server(setup());
    auto client = connect(config(), server);
    ASSERT_TRUE(client);
    auto eof = (*client)->feed_eof();
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().text, "tls eof: the server closed the connection without close_notify");
  }
  {
    OpensslServer server(setup());
    auto client = Tls13Connection::create(config());
    ASSERT_TRUE(client);
    auto eof = (*client)->feed_eof();
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().text, "tls handshake eof: the server closed the connection");
  }
}

TEST_F(ConnectionTest, AFlippedCiphertextByteIsABadRecordMac) {
  OpensslServer server(setup());
  auto client = connect(config(), server);
  ASSERT_TRUE(client);
  server.send(bytes_of("tampered on the way"));
  server.drive();
  Bytes records = server.take_output();
  ASSERT_GT(records.size(), 10u);
  records[8] ^= 0x01;
  auto fed = (*client)->feed(records);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().text, "bad record mac");
  EXPECT_EQ(fed.error().alert, alert::kBadRecordMac);
  EXPECT_EQ((*client)->plaintext_available(), 0u);
  // The alert reaches the server; later feeds repeat the error.
  ASSERT_TRUE(pump(**client, server));
  EXPECT_EQ(server.error(), "sslv3 alert bad record mac");
  EXPECT_FALSE((*client)->feed({}));
}

TEST_F(ConnectionTest, RealityHooks) {
  auto s = setup();
  OpensslServer server(s);
  auto cfg = config();
  Bytes zero_hello;
  Bytes captured_client_hello;
  Bytes captured_server_hello;
  std::array<std::uint8_t, 32> session_id{};
  cfg.session_id = [&](std::span<const std::uint8_t, 32> client_random, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t, 32> x25519_private) -> TlsResult<std::array<std::uint8_t, 32>> {
    zero_hello.assign(message.begin(), message.end());
    // Any function of its inputs; the server must see exactly this.
    for (std::size_t i = 0; i < 32; ++i)
      session_id[i] = static_cast<std::uint8_t>(client_random[i] ^ x25519_private[i] ^ 0x5a);
    return session_id;
  };
  cfg.on_client_hello = [&](View m) { captured_client_hello.assign(m.begin(), m.end()); };
  cfg.on_server_hello = [&](View m) { captured_server_hello.assign(m.begin(), m.end()); };
  Bytes client_sent;
  auto client = connect(std::move(cfg), server, &client_sent);
  ASSERT_TRUE(client) << client.error().text << " (server: " << server.error() << ")";

  ASSERT_EQ(server.hello_session_ids().size(), 1u);
  EXPECT_EQ(server.hello_session_ids()[0], Bytes(session_id.begin(), session_id.end()));
  const Bytes wire_hello = first_message(plaintext_handshake(client_sent));
  EXPECT_EQ(captured_client_hello, wire_hello);
  // The hook saw the same hello with 32 zero bytes as its session id
  // (type, length, version, random, then the id's length and bytes).
  ASSERT_EQ(zero_hello.size(), wire_hello.size());
  Bytes expected_zero = wire_hello;
  std::fill(expected_zero.begin() + 39, expected_zero.begin() + 71, 0);
  EXPECT_EQ(wire_hello[38], 32);
  EXPECT_EQ(zero_hello, expected_zero);
  EXPECT_EQ(captured_server_hello, first_message(plaintext_handshake(server.sent())));
}

TEST_F(ConnectionTest, ARefusedHelloRetryEndsTheHandshake) {
  auto s = setup();
  s.groups = "P-256";
  OpensslServer server(s);
  auto cfg = config();
  cfg.on_hello_retry = [](std::optional<std::uint16_t>) -> TlsResult<void> {
    return std::unexpected(TlsError{TlsError::Kind::General, "no retries here", std::nullopt});
  };
  Bytes client_sent;
  auto client = connect(std::move(cfg), server, &client_sent);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "no retries here");
  EXPECT_EQ(client.error().alert, alert::kHandshakeFailure);
  EXPECT_TRUE(ends_with_plain_alert(client_sent, alert::kHandshakeFailure));
}

TEST_F(ConnectionTest, RecordsArriveInAnyPieces) {
  OpensslServer server(setup());
  auto client = Tls13Connection::create(config());
  ASSERT_TRUE(client);
  // The whole server flight one byte at a time, then unprocessed bytes.
  Bytes hello;
  (*client)->take_output(hello);
  server.receive(hello);
  server.drive();
  const Bytes flight = server.take_output();
  for (std::uint8_t b : flight) ASSERT_TRUE((*client)->feed(View(&b, 1)));
  EXPECT_TRUE((*client)->handshake_done());
  ASSERT_TRUE(pump(**client, server));
  ASSERT_TRUE(server.done());
  server.send(bytes_of("one record"));
  server.drive();
  Bytes records = server.take_output();
  const Bytes raw = bytes_of("raw bytes after the records");
  records.insert(records.end(), raw.begin(), raw.begin() + 3);
  ASSERT_TRUE((*client)->feed(records));
  EXPECT_EQ(read_all(**client), bytes_of("one record"));
  EXPECT_EQ((*client)->take_unprocessed(), Bytes(raw.begin(), raw.begin() + 3));
  EXPECT_TRUE((*client)->take_unprocessed().empty());
}

}  // namespace
}  // namespace vexo::engine::tls13
