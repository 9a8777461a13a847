// ClientHandshake against the scripted server: the hybrid share, EdDSA,
// compressed certificates, application settings, QUIC, post-handshake
// messages and the server's broken messages.

#include "engine/tls13/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;
using Kind = HandshakeEvent::Kind;

std::vector<HandshakeEvent> drain(ClientHandshake& handshake) {
  std::vector<HandshakeEvent> events;
  while (auto event = handshake.next_event()) events.push_back(std::move(*event));
  return events;
}

// A REALITY-like verifier: no chain check, real signatures, Ed25519 and
// Ed448 taken although the hello did not offer them.
class EdDsaTakingVerifier final : public CertificateVerifier {
 public:
  TlsResult<void> verify_chain(const std::vector<Bytes>&, const std::string&) const override { return {}; }
  TlsResult<void> verify_signature(std::uint16_t scheme, View leaf, View message, View signature) const override {
    return verify_certificate_signature(scheme, leaf, message, signature);
  }
  bool accepts_unoffered_scheme(std::uint16_t scheme) const override { return scheme == 0x0807 || scheme == 0x0808; }
};

class HandshakeTest : public PkiTest {
 protected:
  static ScriptOptions script(std::uint16_t group = hello::group::kX25519) {
    ScriptOptions o;
    o.group = group;
    o.certificate = proxy::transport::testing::cert_der(pki_->server.get());
    o.key = pki_->server_key.get();
    o.scheme = 0x0403;
    return o;
  }
  static ClientConfig config(BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131,
                             std::vector<std::string> alpn = {}) {
    return client_config(fingerprint, "test.vexo.local", verifier_trusting(pki_->ca.get()), std::move(alpn));
  }

  // Hello and ServerHello; the client's events after the ServerHello.
  static TlsResult<std::vector<HandshakeEvent>> to_server_hello(ClientHandshake& client, ScriptedServer& server) {
    if (auto started = client.start(); !started) return std::unexpected(started.error());
    auto events = drain(client);
    EXPECT_EQ(events.size(), 1u);
    const Bytes server_hello = server.server_hello(events.at(0).data);
    EXPECT_FALSE(server_hello.empty());
    if (auto fed = client.feed(Epoch::Initial, server_hello); !fed) return std::unexpected(fed.error());
    return drain(client);
  }

  // The whole handshake; the client's events after the server's flight.
  static TlsResult<std::vector<HandshakeEvent>> run(ClientHandshake& client, ScriptedServer& server) {
    auto first = to_server_hello(client, server);
    if (!first) return first;
    if (auto fed = client.feed(Epoch::Handshake, joined_messages(server.flight())); !fed)
      return std::unexpected(fed.error());
    return drain(client);
  }
};

TEST_F(HandshakeTest, HybridShareDerivesTheServersSecrets) {
  ScriptedServer server(script(hello::group::kX25519MlKem768));
  ClientHandshake client(config());
  auto after_hello = to_server_hello(client, server);
  ASSERT_TRUE(after_hello) << after_hello.error().text;

  // The hybrid share is the ML-KEM key, then the same x25519 key as the
  // x25519 share.
  const Bytes* hybrid = server.client_hello().share(hello::group::kX25519MlKem768);
  const Bytes* x25519 = server.client_hello().share(hello::group::kX25519);
  ASSERT_TRUE(hybrid && x25519);
  ASSERT_EQ(hybrid->size(), 1216u);
  EXPECT_EQ(Bytes(hybrid->end() - 32, hybrid->end()), *x25519);

  ASSERT_EQ(after_hello->size(), 2u);
  EXPECT_EQ((*after_hello)[0].kind, Kind::ReadSecret);
  EXPECT_EQ((*after_hello)[0].epoch, Epoch::Handshake);
  EXPECT_EQ((*after_hello)[0].secret.secret, server.server_handshake_secret());
  EXPECT_EQ((*after_hello)[1].kind, Kind::WriteSecret);
  EXPECT_EQ((*after_hello)[1].secret.secret, server.client_handshake_secret());

  ASSERT_TRUE(client.feed(Epoch::Handshake, joined_messages(server.flight())));
  const auto events = drain(client);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Kind::ReadSecret);
  EXPECT_EQ(events[0].epoch, Epoch::Application);
  EXPECT_EQ(events[0].secret.secret, server.server_application_secret());
  EXPECT_EQ(events[1].kind, Kind::Send);
  EXPECT_EQ(events[1].epoch, Epoch::Handshake);
  EXPECT_EQ(server.check_client_flight(events[1].data), std::vector<std::uint8_t>{});
  EXPECT_EQ(events[2].kind, Kind::WriteSecret);
  EXPECT_EQ(events[2].secret.secret, server.client_application_secret());
  EXPECT_EQ(events[3].kind, Kind::Done);
  EXPECT_TRUE(client.done());
  EXPECT_EQ(client.summary().group, hello::group::kX25519MlKem768);
}

TEST_F(HandshakeTest, SuitesAndGroupsMatchAnotherKeySchedule) {
  struct Case {
    std::uint16_t suite;
    std::uint16_t group;
    BrowserFingerprint fingerprint;
  };
  const Case cases[] = {
      {0x1302, hello::group::kX25519, BrowserFingerprint::Ios26},
      {0x1303, hello::group::kX25519MlKem768, BrowserFingerprint::Edge150},
      {0x1301, hello::group::kSecp256r1, BrowserFingerprint::Firefox152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    auto options = script(c.group);
    options.suite = c.suite;
    ScriptedServer server(options);
    ClientHandshake client(config(c.fingerprint));
    auto events = run(client, server);
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(events->size(), 4u);
    EXPECT_EQ(server.check_client_flight((*events)[1].data), std::vector<std::uint8_t>{});
    EXPECT_EQ((*events)[2].secret.secret, server.client_application_secret());
    EXPECT_EQ(static_cast<std::uint16_t>(client.summary().suite), c.suite);
  }
}

TEST_F(HandshakeTest, EdDsaCertificatesWhenTheVerifierTakesThem) {
  struct Case {
    const char* what;
    const char* key_type;
    std::uint16_t scheme;
  };
  const Case cases[] = {{"Ed25519", "ED25519", 0x0807}, {"Ed448", "ED448", 0x0808}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, c.key_type));
    CertPtr cert = make_cert(key.get(), "test.vexo.local", pki_->ca.get(), pki_->ca_key.get(), "DNS:test.vexo.local",
                             false);
    auto options = script();
    options.certificate = proxy::transport::testing::cert_der(cert.get());
    options.key = key.get();
    options.scheme = c.scheme;
    {
      ScriptedServer server(options);
      auto cfg = config();
      cfg.verifier = std::make_shared<EdDsaTakingVerifier>();
      ClientHandshake client(std::move(cfg));
      auto events = run(client, server);
      ASSERT_TRUE(events) << events.error().text;
      EXPECT_EQ(client.summary().signature_scheme, c.scheme);
    }
    {
      // The default verifier keeps to what the hello offered.
      ScriptedServer server(options);
      ClientHandshake client(config());
      auto events = run(client, server);
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error().text, "wrong signature type");
      EXPECT_EQ(events.error().alert, alert::kIllegalParameter);
    }
  }
}

TEST_F(HandshakeTest, CompressedCertificates) {
  struct Case {
    BrowserFingerprint fingerprint;
    std::uint16_t algorithm;
  };
  const Case cases[] = {
      {BrowserFingerprint::Chrome131, cert_compression::kBrotli},
      {BrowserFingerprint::Ios26, cert_compression::kZlib},
      {BrowserFingerprint::Firefox152, cert_compression::kZstd},
      {BrowserFingerprint::Firefox152, cert_compression::kZlib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto options = script();
    options.compression = c.algorithm;
    ScriptedServer server(options);
    ClientHandshake client(config(c.fingerprint));
    auto events = run(client, server);
    ASSERT_TRUE(events) << events.error().text;
    EXPECT_EQ(server.check_client_flight(events->at(1).data), std::vector<std::uint8_t>{});
    ASSERT_EQ(client.summary().peer_chain.size(), 1u);
    EXPECT_EQ(client.summary().peer_chain[0], options.certificate);
  }
}

TEST_F(HandshakeTest, ApplicationSettingsGetOursBeforeFinished) {
  auto options = script();
  const Bytes h2_list = {0x00, 0x03, 0x02, 'h', '2'};
  options.ee_extensions = extension_bytes(hello::ext_type::kAlpn, h2_list);
  const Bytes settings = bytes_of("server settings");
  const Bytes alps = extension_bytes(hello::ext_type::kApplicationSettingsNew, settings);
  options.ee_extensions.insert(options.ee_extensions.end(), alps.begin(), alps.end());
  ScriptedServer server(options);
  ClientHandshake client(config(BrowserFingerprint::Chrome131, {"h2", "http/1.1"}));
  auto events = run(client, server);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_EQ(server.check_client_flight(events->at(1).data), std::vector<std::uint8_t>{8});
  // Our EncryptedExtensions: one application_settings extension, empty.
  const Bytes client_ee = {8, 0, 0, 6, 0, 4, 0x44, 0xcd, 0, 0};
  EXPECT_EQ(server.client_messages().at(0), client_ee);
  EXPECT_EQ(client.summary().alpn, "h2");
  EXPECT_EQ(client.summary().peer_application_settings, settings);
}

TEST_F(HandshakeTest, AnEmptyCertificateAnswersARequest) {
  auto options = script();
  options.certificate_request = true;
  ScriptedServer server(options);
  ClientHandshake client(config());
  auto events = run(client, server);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_EQ(server.check_client_flight(events->at(1).data), std::vector<std::uint8_t>{11});
  const Bytes empty_certificate = {11, 0, 0, 7, 3, 'c', 't', 'x', 0, 0, 0};
  EXPECT_EQ(server.client_messages().at(0), empty_certificate);
}

TEST_F(HandshakeTest, QuicHello) {
  auto options = script();
  const Bytes parameters = bytes_of("server transport parameters");
  options.ee_extensions = extension_bytes(hello::ext_type::kQuicTransportParameters, parameters);
  for (auto fingerprint : {BrowserFingerprint::ChromeQuic154, BrowserFingerprint::Chrome131}) {
    SCOPED_TRACE(int(fingerprint));
    ScriptedServer server(options);
    auto cfg = config(fingerprint, {"h3"});
    cfg.quic_transport_parameters = bytes_of("client transport parameters");
    ClientHandshake client(std::move(cfg));
    auto events = run(client, server);
    ASSERT_TRUE(events) << events.error().text;
    EXPECT_TRUE(server.client_hello().session_id.empty());
    const Bytes* sent = server.client_hello().extension(hello::ext_type::kQuicTransportParameters);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, bytes_of("client transport parameters"));
    EXPECT_EQ(client.summary().peer_quic_transport_parameters, parameters);
    // QUIC updates its keys itself.
    const Bytes key_update = {24, 0, 0, 1, 1};
    auto fed = client.feed(Epoch::Application, key_update);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().alert, alert::kUnexpectedMessage);
  }
  {
    // The drafts' code point, both ways; the version 1 one is then not ours.
    constexpr std::uint16_t kDraft = 0xffa5;
    for (const std::uint16_t answered : {kDraft, hello::ext_type::kQuicTransportParameters}) {
      auto draft = script();
      draft.ee_extensions = extension_bytes(answered, parameters);
      ScriptedServer server(draft);
      auto cfg = config(BrowserFingerprint::ChromeQuic154, {"h3"});
      cfg.quic_transport_parameters = bytes_of("client transport parameters");
      cfg.quic_transport_parameters_type = kDraft;
      ClientHandshake client(std::move(cfg));
      auto events = run(client, server);
      EXPECT_TRUE(server.client_hello().extension(kDraft));
      EXPECT_FALSE(server.client_hello().extension(hello::ext_type::kQuicTransportParameters));
      if (answered == kDraft) {
        ASSERT_TRUE(events) << events.error().text;
        EXPECT_EQ(client.summary().peer_quic_transport_parameters, parameters);
      } else {
        ASSERT_FALSE(events);
        EXPECT_EQ(events.error().alert, alert::kUnsupportedExtension);
      }
    }
  }
  {
    ScriptedServer server(script());
    auto cfg = config(BrowserFingerprint::ChromeQuic154, {"h3"});
    cfg.quic_transport_parameters = Bytes{1, 2, 3};
    ClientHandshake client(std::move(cfg));
    auto events = run(client, server);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().alert, alert::kMissingExtension);
  }
}

TEST_F(HandshakeTest, AfterTheHandshake) {
  ScriptedServer server(script());
  ClientHandshake client(config());
  ASSERT_TRUE(run(client, server));
  // A ticket is read and dropped.
  const Bytes ticket = {4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 7, 7, 0, 0};
  ASSERT_TRUE(client.feed(Epoch::Application, ticket));
  EXPECT_TRUE(drain(client).empty());
  // KeyUpdate asking for ours: the read secret moves on, our answer goes
  // out under the old key, then the write secret moves on.
  const Bytes update = {24, 0, 0, 1, 1};
  ASSERT_TRUE(client.feed(Epoch::Application, update));
  const auto events = drain(client);
  ASSERT_EQ(events.size(), 3u);
  const Bytes next_read = server.next_secret(server.server_application_secret());
  EXPECT_EQ(events[0].kind, Kind::ReadSecret);
  EXPECT_EQ(events[0].secret.secret, next_read);
  EXPECT_EQ(events[1].kind, Kind::Send);
  EXPECT_EQ(events[1].data, (Bytes{24, 0, 0, 1, 0}));
  EXPECT_EQ(events[2].kind, Kind::WriteSecret);
  EXPECT_EQ(events[2].secret.secret, server.next_secret(server.client_application_secret()));
  // Without a request only the read secret moves; a bad value fails.
  ASSERT_TRUE(client.feed(Epoch::Application, Bytes{24, 0, 0, 1, 0}));
  const auto quiet = drain(client);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].secret.secret, server.next_secret(next_read));
  auto bad = client.feed(Epoch::Application, Bytes{24, 0, 0, 1, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().alert, alert::kIllegalParameter);
  // Failed for good.
  EXPECT_FALSE(client.feed(Epoch::Application, ticket));
}

TEST_F(HandshakeTest, MessagesInAnyPieces) {
  for (std::size_t piece : {1u, 7u, 100000u}) {
    SCOPED_TRACE(piece);
    ScriptedServer server(script(hello::group::kX25519MlKem768));
    ClientHandshake client(config());
    ASSERT_TRUE(client.start());
    const Bytes hello_message = drain(client).at(0).data;
    const Bytes server_hello = server.server_hello(hello_message);
    const Bytes flight = joined_messages(server.flight());
    for (std::size_t at = 0; at < server_hello.size(); at += piece) {
      ASSERT_TRUE(
          client.feed(Epoch::Initial, View(server_hello).subspan(at, std::min(piece, server_hello.size() - at))));
    }
    for (std::size_t at = 0; at < flight.size(); at += piece) {
      ASSERT_TRUE(client.feed(Epoch::Handshake, View(flight).subspan(at, std::min(piece, flight.size() - at))));
    }
    EXPECT_TRUE(client.done());
  }
}

// Edits of the server's messages: the ServerHello or the message of a type
// in the flight.
struct Breakage {
  const char* what;
  std::function<void(Bytes& server_hello)> server_hello;
  std::uint8_t flight_type = 0;
  std::function<void(Bytes& message)> flight;
  std::uint8_t alert;
  std::string text;  // empty: not checked
};

TEST_F(HandshakeTest, BrokenServerMessages) {
  const auto set_u16 = [](Bytes& m, std::size_t at, std::uint16_t v) {
    m[at] = static_cast<std::uint8_t>(v >> 8);
    m[at + 1] = static_cast<std::uint8_t>(v);
  };
  // ServerHello: header 4, version 2, random 32, session id 1 + 32, suite 2,
  // compression 1, extensions 2, supported_versions 6, key_share.
  constexpr std::size_t kSuite = 4 + 2 + 32 + 33;
  constexpr std::size_t kKeyShare = kSuite + 2 + 1 + 2 + 6;
  const std::vector<Breakage> cases = {
      {"session id not echoed",
       [](Bytes& m) { m[4 + 2 + 32 + 5] ^= 1; },
       0,
       {},
       alert::kIllegalParameter,
       "the ServerHello does not echo the session id"},
      {"suite not offered",
       [&](Bytes& m) { set_u16(m, kSuite, 0x1304); },
       0,
       {},
       alert::kIllegalParameter,
       "the server chose a cipher suite that was not offered"},
      {"a TLS 1.2 suite", [&](Bytes& m) { set_u16(m, kSuite, 0xc02b); }, 0, {}, alert::kIllegalParameter, ""},
      {"compression", [](Bytes& m) { m[kSuite + 2] = 1; }, 0, {}, alert::kIllegalParameter, ""},
      {"an extension never offered",
       [&](Bytes& m) { set_u16(m, kKeyShare, 0x1234); },
       0,
       {},
       alert::kUnsupportedExtension,
       ""},
      {"an offered extension out of place",
       [&](Bytes& m) { set_u16(m, kKeyShare, hello::ext_type::kSupportedGroups); },
       0,
       {},
       alert::kIllegalParameter,
       ""},
      {"a group not offered",
       [&](Bytes& m) { set_u16(m, kKeyShare + 4, hello::group::kSecp384r1); },
       0,
       {},
       alert::kIllegalParameter,
       ""},
      {"a short x25519 share",
       [&](Bytes& m) {
         m.pop_back();
         set_u16(m, kKeyShare + 6, 31);
         set_u16(m, kKeyShare + 2, 35);
         set_u16(m, kSuite + 3, static_cast<std::uint16_t>(6 + 4 + 35));
         m[3] = static_cast<std::uint8_t>(m.size() - 4);
       },
       0,
       {},
       alert::kIllegalParameter,
       ""},
      {"a truncated ServerHello",
       [](Bytes& m) {
         m.resize(40);
         m[3] = 36;
       },
       0,
       {},
       alert::kDecodeError,
       "malformed ServerHello"},
      {"TLS 1.3 refused as a version",
       [&](Bytes& m) { set_u16(m, kKeyShare - 2, 0x0305); },
       0,
       {},
       alert::kProtocolVersion,
       "the server chose an unsupported TLS version"},
      {"an empty Certificate",
       {},
       11,
       [](Bytes& m) { m = {11, 0, 0, 4, 0, 0, 0, 0}; },
       alert::kDecodeError,
       "the server sent no certificate"},
      {"a certificate request context",
       {},
       11,
       [](Bytes& m) {
         Bytes body(m.begin() + 4, m.end());
         body[0] = 1;
         body.insert(body.begin() + 1, 'x');
         m = wire::handshake_message(11, body);
       },
       alert::kIllegalParameter,
       ""},
      {"a bad signature", {}, 15, [](Bytes& m) { m.back() ^= 1; }, alert::kDecryptError, "bad signature"},
      {"a scheme not offered",
       {},
       15,
       [&](Bytes& m) { set_u16(m, 4, 0x0603); },
       alert::kIllegalParameter,
       "wrong signature type"},
      {"a legacy scheme",
       {},
       15,
       [&](Bytes& m) { set_u16(m, 4, 0x0401); },
       alert::kIllegalParameter,
       "wrong signature type"},
      {"a bad Finished", {}, 20, [](Bytes& m) { m.back() ^= 1; }, alert::kDecryptError, "digest check failed"},
      {"a short Finished",
       {},
       20,
       [](Bytes& m) {
         m.pop_back();
         m[3] -= 1;
       },
       alert::kDecodeError,
       ""},
      {"an extension never offered in EncryptedExtensions",
       {},
       8,
       [](Bytes& m) { m = {8, 0, 0, 6, 0, 4, 0x12, 0x34, 0, 0}; },
       alert::kUnsupportedExtension,
       ""},
      {"a repeated extension",
       {},
       8,
       [](Bytes& m) { m = {8, 0, 0, 10, 0, 8, 0, 10, 0, 0, 0, 10, 0, 0}; },
       alert::kIllegalParameter,
       ""},
      {"a message too long to buffer",
       {},
       8,
       [](Bytes& m) {
         m = {8, 0x01, 0x00, 0x01};
       },
       alert::kIllegalParameter,
       "handshake message too long"},
      {"a ticket before the end",
       {},
       8,
       [](Bytes& m) {
         m = {4, 0, 0, 0};
       },
       alert::kUnexpectedMessage,
       "unexpected handshake message"},
      {"a compressed certificate of the wrong length",
       {},
       11,
       [](Bytes& m) {
         const Bytes body(m.begin() + 4, m.end());
         Bytes c = {25, 0, 0, 0};
         wire::put_u16(c, cert_compression::kBrotli);
         wire::put_u24(c, static_cast<std::uint32_t>(body.size() + 1));
         wire::put_prefixed(c, compress_with(cert_compression::kBrotli, body), 3);
         c[1] = static_cast<std::uint8_t>((c.size() - 4) >> 16);
         c[2] = static_cast<std::uint8_t>((c.size() - 4) >> 8);
         c[3] = static_cast<std::uint8_t>(c.size() - 4);
         m = c;
       },
       alert::kBadCertificate,
       "the server's compressed certificate does not decompress"},
      {"a compression algorithm not offered",
       {},
       11,
       [](Bytes& m) {
         const Bytes body(m.begin() + 4, m.end());
         Bytes c;
         wire::put_u16(c, cert_compression::kZstd);
         wire::put_u24(c, static_cast<std::uint32_t>(body.size()));
         wire::put_prefixed(c, compress_with(cert_compression::kZstd, body), 3);
         m = wire::handshake_message(25, c);
       },
       alert::kIllegalParameter,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(script());
    ClientHandshake client(config());
    ASSERT_TRUE(client.start());
    Bytes server_hello = server.server_hello(drain(client).at(0).data);
    if (c.server_hello) c.server_hello(server_hello);
    auto fed = client.feed(Epoch::Initial, server_hello);
    if (fed) {
      Bytes flight;
      for (Bytes m : server.flight()) {
        if (m[0] == c.flight_type && c.flight) c.flight(m);
        flight.insert(flight.end(), m.begin(), m.end());
      }
      fed = client.feed(Epoch::Handshake, flight);
    }
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().alert, c.alert) << fed.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(fed.error().text, c.text);
    }
    EXPECT_TRUE(client.failed());
  }
}

TEST_F(HandshakeTest, MessagesAtTheWrongPlace) {
  ScriptedServer server(script());
  {
    ClientHandshake client(config());
    ASSERT_TRUE(client.start());
    const Bytes server_hello = server.server_hello(drain(client).at(0).data);
    // Handshake bytes before the server's hello, at the wrong epoch.
    auto early = client.feed(Epoch::Handshake, server_hello);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().alert, alert::kUnexpectedMessage);
  }
  {
    ScriptedServer other(script());
    ClientHandshake client(config());
    ASSERT_TRUE(client.start());
    Bytes coalesced = other.server_hello(drain(client).at(0).data);
    const Bytes flight = joined_messages(other.flight());
    // The ServerHello ends its epoch: what follows it there is refused.
    coalesced.insert(coalesced.end(), flight.begin(), flight.end());
    auto fed = client.feed(Epoch::Initial, coalesced);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, "handshake data spans a key change");
  }
}

TEST_F(HandshakeTest, HelloRetryRequests) {
  ClientHandshake client(config());
  ASSERT_TRUE(client.start());
  const Bytes first = drain(client).at(0).data;
  const auto seen = read_client_hello(first);
  ASSERT_TRUE(seen);
  const auto retry = [&](std::uint16_t group) {
    Bytes body = {0x03, 0x03};
    const std::uint8_t random[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                     0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                     0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    wire::put_bytes(body, random);
    wire::put_prefixed(body, seen->session_id, 1);
    wire::put_u16(body, 0x1301);
    wire::put_u8(body, 0);
    Bytes extensions = extension_bytes(hello::ext_type::kSupportedVersions, Bytes{0x03, 0x04});
    Bytes chosen;
    wire::put_u16(chosen, group);
    const Bytes key_share = extension_bytes(hello::ext_type::kKeyShare, chosen);
    extensions.insert(extensions.end(), key_share.begin(), key_share.end());
    wire::put_prefixed(body, extensions, 2);
    return wire::handshake_message(2, body);
  };
  {
    // A group the hello already has a share of.
    ClientHandshake other(config());
    ASSERT_TRUE(other.start());
    drain(other);
    auto fed = other.feed(Epoch::Initial, retry(hello::group::kX25519));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().alert, alert::kIllegalParameter);
  }
  ASSERT_TRUE(client.feed(Epoch::Initial, retry(hello::group::kSecp384r1)));
  const auto events = drain(client);
  ASSERT_EQ(events.size(), 1u);
  const auto second = read_client_hello(events[0].data);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->shares.size(), 1u);
  EXPECT_EQ(second->shares[0].first, hello::group::kSecp384r1);
  EXPECT_EQ(second->shares[0].second.size(), 97u);
  EXPECT_EQ(second->session_id, seen->session_id);
  // A second retry is refused.
  auto again = client.feed(Epoch::Initial, retry(hello::group::kSecp256r1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a second HelloRetryRequest");
  EXPECT_EQ(again.error().alert, alert::kUnexpectedMessage);
}

TEST_F(HandshakeTest, StartFailures) {
  {
    auto cfg = config();
    cfg.verifier = nullptr;
    ClientHandshake client(std::move(cfg));
    EXPECT_FALSE(client.start());
  }
  {
    auto cfg = config();
    cfg.random = [](std::span<std::uint8_t>) { return false; };
    ClientHandshake client(std::move(cfg));
    auto started = client.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, TlsError::Kind::FailedToGetRandomBytes);
  }
  {
    auto cfg = config(BrowserFingerprint::Chrome131, {std::string(300, 'a')});
    ClientHandshake client(std::move(cfg));
    auto started = client.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "ALPN protocol name > 255 bytes");
  }
  {
    auto cfg = config();
    cfg.session_id = [](auto, auto, auto) -> TlsResult<std::array<std::uint8_t, 32>> {
      return std::unexpected(TlsError{TlsError::Kind::FailedToGetCurrentTime, "no time", std::nullopt});
    };
    ClientHandshake client(std::move(cfg));
    auto started = client.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, TlsError::Kind::FailedToGetCurrentTime);
  }
}

}  // namespace
}  // namespace vexo::engine::tls13
