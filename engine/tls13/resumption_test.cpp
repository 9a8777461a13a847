// Resumption of Tls13Connection against OpenSSL's TLS 1.3 server in the
// same process: the server's tickets reach on_session, a second connection
// offers one and resumes (also through a HelloRetryRequest), a server that
// cannot read the ticket gets a full handshake, and a ticket that may not
// be offered is not. The session record's storage form and the ticket
// reader's limits are checked on their own.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "engine/tls13/handshake.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/resumption.hpp"
#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;
using std::chrono::seconds;

constexpr const char* kResumedName = "test.vexo.local";

// The extension types of a ClientHello handshake message, in order.
std::vector<std::uint16_t> hello_extension_types(View message) {
  wire::Reader r(message.subspan(4));
  std::vector<std::uint16_t> types;
  if (!r.u16() || !r.bytes(32) || !r.prefixed(1) || !r.prefixed(2) || !r.prefixed(1)) return types;
  auto block = r.prefixed(2);
  if (!block) return types;
  wire::Reader e(*block);
  while (!e.empty()) {
    auto type = e.u16();
    if (!type || !e.prefixed(2)) break;
    types.push_back(*type);
  }
  return types;
}

class ResumptionTest : public PkiTest {
 protected:
  // Servers made with the same key read each other's tickets.
  static ServerSetup setup(std::uint8_t ticket_key = 1) {
    ServerSetup s;
    s.cert = pki_->server.get();
    s.key = pki_->server_key.get();
    s.alpn = {"h2"};
    s.configure = [ticket_key](SSL_CTX* ctx) {
      std::array<unsigned char, 80> keys{};
      keys.fill(ticket_key);
      SSL_CTX_set_tlsext_ticket_keys(ctx, keys.data(), keys.size());
    };
    return s;
  }

  struct Run {
    std::unique_ptr<Tls13Connection> client;
    std::vector<ResumptionSession> sessions;
    std::vector<std::uint16_t> hello_types;  // of the last hello sent
    bool server_reused = false;
  };

  // A whole handshake and one exchange; the tickets the server sends
  // arrive with the server's answer.
  static TlsResult<Run> connect(ClientConfig config, const ServerSetup& s) {
    Run run;
    config.on_session = [&run](ResumptionSession session) { run.sessions.push_back(std::move(session)); };
    config.on_client_hello = [&run](std::span<const std::uint8_t> m) { run.hello_types = hello_extension_types(m); };
    OpensslServer server(s);
    auto client = Tls13Connection::create(std::move(config));
    if (!client) return std::unexpected(client.error());
    if (auto pumped = pump(**client, server); !pumped) return std::unexpected(pumped.error());
    EXPECT_TRUE(server.done()) << server.error();
    const Bytes up = bytes_of("up"), down = bytes_of("down");
    EXPECT_TRUE((*client)->write_plaintext(up));
    EXPECT_TRUE(pump(**client, server));
    EXPECT_EQ(server.take_received(), up);
    server.send(down);
    EXPECT_TRUE(pump(**client, server));
    EXPECT_EQ(read_all(**client), down);
    run.server_reused = SSL_session_reused(server.ssl()) == 1;
    run.client = std::move(*client);
    return run;
  }

  static ClientConfig config(BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131) {
    return client_config(fingerprint, kResumedName, verifier_trusting(pki_->ca.get()), {"h2", "http/1.1"});
  }
};

TEST_F(ResumptionTest, ASecondConnectionResumesWithTheTicketOfTheFirst) {
  struct Case {
    BrowserFingerprint fingerprint;
    const char* suites;  // the server's
    const char* groups;  // the server's; one the hello has no share for retries
    bool retried;
  };
  const Case cases[] = {
      {BrowserFingerprint::Chrome131, "TLS_AES_128_GCM_SHA256", "", false},
      {BrowserFingerprint::Chrome131, "TLS_AES_256_GCM_SHA384", "", false},
      {BrowserFingerprint::Ios26, "TLS_CHACHA20_POLY1305_SHA256", "", false},
      {BrowserFingerprint::Firefox152, "TLS_AES_128_GCM_SHA256", "", false},
      {BrowserFingerprint::Edge150, "TLS_AES_128_GCM_SHA256", "P-384", true},
      {BrowserFingerprint::Firefox152, "TLS_AES_256_GCM_SHA384", "ffdhe2048", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "profile " << int(c.fingerprint) << ", " << c.suites << ", " << c.groups);
    auto s = setup();
    s.ciphersuites = c.suites;
    s.groups = c.groups;
    auto first = connect(config(c.fingerprint), s);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(first->client->summary().resumed);
    EXPECT_FALSE(first->server_reused);
    ASSERT_EQ(first->sessions.size(), 2u);  // OpenSSL sends two
    const ResumptionSession& kept = first->sessions.front();
    EXPECT_EQ(kept.server_name, kResumedName);
    EXPECT_EQ(kept.alpn, std::optional<std::string>("h2"));
    EXPECT_EQ(kept.psk.size(), suite_hash_length(first->client->summary().suite));
    EXPECT_GT(kept.lifetime, seconds(0));
    EXPECT_NE(first->sessions[0].ticket, first->sessions[1].ticket);
    EXPECT_NE(first->sessions[0].psk, first->sessions[1].psk);  // a nonce each
    EXPECT_EQ(std::count(first->hello_types.begin(), first->hello_types.end(), ext_code::kPreSharedKey), 0);

    // The session as a caller keeps it: its storage form.
    auto stored = decode_session(encode_session(kept));
    ASSERT_TRUE(stored);
    auto again = config(c.fingerprint);
    again.resume = *stored;
    auto second = connect(std::move(again), s);
    ASSERT_TRUE(second) << second.error().text;
    const auto& summary = second->client->summary();
    EXPECT_TRUE(summary.resumed);
    EXPECT_TRUE(second->server_reused);
    EXPECT_TRUE(summary.peer_chain.empty());  // no certificate on resumption
    EXPECT_EQ(summary.hello_retried, c.retried);
    EXPECT_EQ(summary.alpn, std::optional<std::string>("h2"));
    EXPECT_FALSE(summary.early_data_offered);
    ASSERT_FALSE(second->hello_types.empty());
    EXPECT_EQ(second->hello_types.back(), ext_code::kPreSharedKey);
    EXPECT_EQ(std::count(second->hello_types.begin(), second->hello_types.end(), ext_code::kEarlyData), 0);
    // A resumed connection brings a ticket of its own.
    EXPECT_FALSE(second->sessions.empty());
  }
}

TEST_F(ResumptionTest, AServerThatCannotReadTheTicketGetsAFullHandshake) {
  auto first = connect(config(), setup(1));
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(first->sessions.empty());
  auto again = config();
  again.resume = first->sessions.front();
  auto second = connect(std::move(again), setup(2));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->hello_types.back(), ext_code::kPreSharedKey);  // offered
  EXPECT_FALSE(second->client->summary().resumed);
  EXPECT_FALSE(second->server_reused);
  EXPECT_EQ(second->client->summary().peer_chain.size(), 1u);  // the certificate was checked
}

TEST_F(ResumptionTest, ASessionThatMayNotBeOfferedIsNot) {
  auto first = connect(config(), setup());
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(first->sessions.empty());
  const ResumptionSession kept = first->sessions.front();
  struct Case {
    const char* what;
    std::function<void(ClientConfig&)> edit;
  };
  const Case cases[] = {
      {"past its lifetime",
       [&](ClientConfig& c) { c.now = [&] { return std::optional(kept.received + kept.lifetime); }; }},
      {"past seven days",
       [&](ClientConfig& c) {
         c.resume->lifetime = seconds(30 * 24 * 3600);
         c.now = [&] { return std::optional(kept.received + kMaxTicketLifetime); };
       }},
      {"received in the future",
       [&](ClientConfig& c) { c.now = [&] { return std::optional(kept.received - seconds(5)); }; }},
      {"for another server name", [&](ClientConfig& c) { c.resume->server_name = "other.vexo.local"; }},
      {"without a PSK", [&](ClientConfig& c) { c.resume->psk.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto again = config();
    again.resume = kept;
    c.edit(again);
    auto second = connect(std::move(again), setup());
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(std::count(second->hello_types.begin(), second->hello_types.end(), ext_code::kPreSharedKey), 0);
    EXPECT_FALSE(second->client->summary().resumed);
    EXPECT_FALSE(second->server_reused);
  }
}

TEST_F(ResumptionTest, EarlyDataIsNotOfferedOverTcp) {
  auto s = setup();
  s.configure = [inner = s.configure](SSL_CTX* ctx) {
    inner(ctx);
    SSL_CTX_set_max_early_data(ctx, 16384);
    // Else OpenSSL keeps such tickets single-use in the context's cache,
    // which a second server object does not share.
    SSL_CTX_set_options(ctx, SSL_OP_NO_ANTI_REPLAY);
  };
  auto first = connect(config(), s);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(first->sessions.empty());
  EXPECT_EQ(first->sessions.front().max_early_data_size, 16384u);
  auto again = config();
  again.resume = first->sessions.front();
  again.early_data = true;
  auto second = connect(std::move(again), s);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->client->summary().resumed);
  EXPECT_FALSE(second->client->summary().early_data_offered);
  EXPECT_EQ(std::count(second->hello_types.begin(), second->hello_types.end(), ext_code::kEarlyData), 0);
}

// A ServerHello message with one more extension.
Bytes with_extension(const Bytes& server_hello, std::uint16_t type, const Bytes& body) {
  const std::size_t sid_at = 4 + 2 + 32;
  const std::size_t block_at = sid_at + 1 + server_hello.at(sid_at) + 2 + 1;
  Bytes out = server_hello;
  const Bytes extra = extension_bytes(type, body);
  out.insert(out.end(), extra.begin(), extra.end());
  const std::size_t block = out.size() - block_at - 2;
  out[block_at] = static_cast<std::uint8_t>(block >> 8);
  out[block_at + 1] = static_cast<std::uint8_t>(block);
  const std::size_t length = out.size() - 4;
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  return out;
}

// The scripted server knows no sessions: it answers every hello with a
// full handshake, here and there with what the offer did not allow.
TEST_F(ResumptionTest, AnswersOutsideTheOfferFailAndAFullHandshakeStaysOne) {
  const Bytes parameters = bytes_of("server transport parameters");
  const Bytes quic_params = extension_bytes(hello::ext_type::kQuicTransportParameters, parameters);
  const Bytes h3 = {0x00, 0x03, 0x02, 'h', '3'};
  const Bytes early_data_ee = extension_bytes(ext_code::kEarlyData, {});
  struct Case {
    const char* what;
    bool offer;                       // a session (and 0-RTT) offered
    std::optional<Bytes> psk_answer;  // a pre_shared_key in the ServerHello
    bool early_in_ee;
    std::optional<std::uint8_t> alert;  // none: the handshake completes
    std::string text;
  };
  const Case cases[] = {
      {"a PSK answer to no offer", false, Bytes{0x00, 0x00}, false, alert::kUnsupportedExtension,
       "the server sent an extension that was not offered"},
      {"an identity never offered", true, Bytes{0x00, 0x01}, false, alert::kIllegalParameter,
       "the server selected a PSK identity that was not offered"},
      {"early data without the session", true, std::nullopt, true, alert::kIllegalParameter,
       "the server took early data without the session"},
      {"a full handshake for the offer", true, std::nullopt, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptOptions options;
    options.certificate = proxy::transport::testing::cert_der(pki_->server.get());
    options.key = pki_->server_key.get();
    options.ee_extensions = quic_params;
    const Bytes alpn = extension_bytes(hello::ext_type::kAlpn, h3);
    options.ee_extensions.insert(options.ee_extensions.end(), alpn.begin(), alpn.end());
    if (c.early_in_ee)
      options.ee_extensions.insert(options.ee_extensions.end(), early_data_ee.begin(), early_data_ee.end());
    ScriptedServer server(options);

    auto cfg = client_config(BrowserFingerprint::ChromeQuic154, kResumedName, verifier_trusting(pki_->ca.get()),
                             {"h3"});
    cfg.quic_transport_parameters = bytes_of("client transport parameters");
    const auto now = std::chrono::system_clock::now();
    if (c.offer) {
      ResumptionSession session;
      session.ticket = bytes_of("a ticket of another server");
      session.psk = Bytes(32, 0x5c);
      session.received = now - seconds(10);
      session.lifetime = seconds(3600);
      session.max_early_data_size = 0xffffffff;
      session.alpn = "h3";
      session.server_name = kResumedName;
      cfg.resume = session;
      cfg.early_data = true;
    }
    ClientHandshake client(std::move(cfg));
    ASSERT_TRUE(client.start());
    std::vector<HandshakeEvent> events;
    while (auto e = client.next_event()) events.push_back(std::move(*e));
    ASSERT_FALSE(events.empty());
    if (c.offer) {
      // The hello, then the 0-RTT keys under the session's suite.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].kind, HandshakeEvent::Kind::WriteSecret);
      EXPECT_EQ(events[1].epoch, Epoch::Early);
      EXPECT_EQ(events[1].secret.secret.size(), 32u);
    } else {
      EXPECT_EQ(events.size(), 1u);
    }
    Bytes server_hello = server.server_hello(events[0].data);
    ASSERT_FALSE(server_hello.empty());
    if (c.offer) {
      EXPECT_EQ(server.client_hello().extensions.back().first, ext_code::kPreSharedKey);
      EXPECT_TRUE(server.client_hello().extension(ext_code::kEarlyData));
    }
    if (c.psk_answer) server_hello = with_extension(server_hello, ext_code::kPreSharedKey, *c.psk_answer);
    auto fed = client.feed(Epoch::Initial, server_hello);
    if (fed) fed = client.feed(Epoch::Handshake, joined_messages(server.flight()));
    if (c.alert) {
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error().alert, c.alert);
      EXPECT_EQ(fed.error().text, c.text);
      continue;
    }
    ASSERT_TRUE(fed) << fed.error().text;
    EXPECT_TRUE(client.done());
    EXPECT_FALSE(client.summary().resumed);
    EXPECT_TRUE(client.summary().early_data_offered);
    EXPECT_FALSE(client.summary().early_data_accepted);  // the caller sends it again
    EXPECT_EQ(client.summary().peer_chain.size(), 1u);
  }
}

// A NewSessionTicket body: lifetime, age_add, nonce, ticket, extensions.
Bytes ticket_body(std::uint32_t lifetime, const Bytes& extensions = {}) {
  Bytes body;
  wire::put_uint(body, lifetime, 4);
  wire::put_uint(body, 0x01020304, 4);
  wire::put_prefixed(body, bytes_of("nonce"), 1);
  wire::put_prefixed(body, bytes_of("ticket"), 2);
  wire::put_prefixed(body, extensions, 2);
  return body;
}

TEST(ResumptionTicket, TheReaderKeepsTheLimits) {
  const Bytes master(32, 0x11);
  const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  const Bytes early_data = {0x00, 0x2a, 0x00, 0x04, 0x00, 0x00, 0x40, 0x00};
  struct Case {
    const char* what;
    Bytes body;
    bool kept;
    seconds lifetime;
    std::uint32_t max_early;
  };
  const Case cases[] = {
      {"a day", ticket_body(86400), true, seconds(86400), 0},
      {"a lifetime over seven days is held to them", ticket_body(0xffffffff), true, kMaxTicketLifetime, 0},
      {"lifetime 0 is not kept", ticket_body(0), false, seconds(0), 0},
      {"early data allowed", ticket_body(600, early_data), true, seconds(600), 0x4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = session_from_ticket(c.body, CipherSuite::Aes128GcmSha256, master, now);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_EQ(session->has_value(), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ((*session)->lifetime, c.lifetime);
    EXPECT_EQ((*session)->max_early_data_size, c.max_early);
    EXPECT_EQ((*session)->age_add, 0x01020304u);
    EXPECT_EQ((*session)->ticket, bytes_of("ticket"));
    EXPECT_EQ((*session)->received, now);
    // RFC 8446, 4.6.1: HKDF-Expand-Label(master, "resumption", nonce, 32).
    auto psk = hkdf_expand_label(suite_digest(CipherSuite::Aes128GcmSha256), master, "resumption", bytes_of("nonce"),
                                 32);
    ASSERT_TRUE(psk);
    EXPECT_EQ((*session)->psk, *psk);
  }
  Bytes cut = ticket_body(600);
  cut.pop_back();
  EXPECT_FALSE(session_from_ticket(cut, CipherSuite::Aes128GcmSha256, master, now));
  const Bytes bad_early = {0x00, 0x2a, 0x00, 0x02, 0x00, 0x00};
  EXPECT_FALSE(session_from_ticket(ticket_body(600, bad_early), CipherSuite::Aes128GcmSha256, master, now));
}

TEST(ResumptionTicket, TheStorageFormRoundTripsAndRefusesWhatItDoesNotTakeWhole) {
  ResumptionSession session;
  session.suite = CipherSuite::Aes256GcmSha384;
  session.ticket = bytes_of("a ticket");
  session.psk = Bytes(48, 0x42);
  session.age_add = 0xfeedface;
  session.received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'123));
  session.lifetime = seconds(7200);
  session.max_early_data_size = 0xffffffff;
  session.alpn = "h3";
  session.server_name = kResumedName;
  session.quic_transport_parameters = Bytes{0x01, 0x02, 0x03};
  const Bytes stored = encode_session(session);
  auto back = decode_session(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->suite, session.suite);
  EXPECT_EQ(back->ticket, session.ticket);
  EXPECT_EQ(back->psk, session.psk);
  EXPECT_EQ(back->age_add, session.age_add);
  EXPECT_EQ(back->received, session.received);
  EXPECT_EQ(back->lifetime, session.lifetime);
  EXPECT_EQ(back->max_early_data_size, session.max_early_data_size);
  EXPECT_EQ(back->alpn, session.alpn);
  EXPECT_EQ(back->server_name, session.server_name);
  EXPECT_EQ(back->quic_transport_parameters, session.quic_transport_parameters);

  for (std::size_t n = 0; n < stored.size(); ++n) {
    EXPECT_FALSE(decode_session(View(stored.data(), n))) << "cut at " << n;
  }
  Bytes longer = stored;
  longer.push_back(0);
  EXPECT_FALSE(decode_session(longer));
  Bytes other_version = stored;
  other_version[0] = 2;
  EXPECT_FALSE(decode_session(other_version));
}

}  // namespace
}  // namespace vexo::engine::tls13
