// Encrypted Client Hello against the scripted server holding the
// configuration's key: the offer each profile with a slot (and the stock
// hello) makes, what the outer hello shows, the confirmation in the
// ServerHello and in a HelloRetryRequest, the refusals, and lists no
// client can use.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tls13/handshake.hpp"
#include "engine/tls/ech_test_support.hpp"
#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;

// The name the client wants to reach. The leak checks search the raw outer hello for it with
// has_text, so it must not occur inside kPublicName, or a hello that shows just the public name
// would fail them.
constexpr std::string_view kRealName = "test.vexo.local";
constexpr std::string_view kPublicName = "public.vexo.local";

// Events are moved out of the queue, so a later call returns what the client has queued since.
// Some callers use it just to throw away events they do not check.
std::vector<HandshakeEvent> drain_events(ClientHandshake& handshake) {
  std::vector<HandshakeEvent> events;
  while (auto event = handshake.next_event()) events.push_back(std::move(*event));
  return events;
}

// Compares raw bytes with no parsing, so a name is found in whatever field of the message it sits.
bool has_text(View haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The host name of a server_name extension body.
std::string sni_of(const Bytes* body) {
  // Skips the list length (2 bytes), the name type (1) and the name length (2). For
  // test.vexo.local, 15 bytes long, the body is 00 12 00 00 0f and then the name. Everything from
  // byte 5 on is taken, so this holds for a list of one name. An absent extension (null) or a
  // shorter body gives an empty string, which equals neither name.
  if (!body || body->size() < 5) return {};
  return std::string(body->begin() + 5, body->end());
}

// Adds a certificate for the public name to the suite's PKI and supplies both ends of a scripted
// handshake: script() sets up the server, config() the client, and run() passes the messages
// between them.
class EchTest : public PkiTest {
 protected:
  static void SetUpTestSuite() {
    // The base set-up comes first because the certificate below is signed with pki_.
    PkiTest::SetUpTestSuite();
    // Made for the same server_key as the real name's certificate, so script() can present either
    // certificate with one private key.
    public_cert_ = new CertPtr(make_cert(pki_->server_key.get(), "public.vexo.local", pki_->ca.get(),
                                         pki_->ca_key.get(), "DNS:public.vexo.local", false));
  }
  static void TearDownTestSuite() {
    delete public_cert_;
    public_cert_ = nullptr;
    PkiTest::TearDownTestSuite();
  }

  // A server holding `key`; its certificate is the real name's when it
  // takes offers, the public name's when it turns them down.
  static ScriptOptions script(const EchServerKey& key, bool accept = true) {
    ScriptOptions o;
    o.certificate = proxy::transport::testing::cert_der(accept ? pki_->server.get() : public_cert_->get());
    o.key = pki_->server_key.get();
    o.ech = key;
    o.ech_accept = accept;
    return o;
  }
  static ClientConfig config(const Bytes& list, BrowserFingerprint fingerprint = BrowserFingerprint::Chrome131) {
    auto c = client_config(fingerprint, std::string(kRealName), verifier_trusting(pki_->ca.get()), {"h2"});
    c.ech_config_list = list;
    return c;
  }

  // The whole handshake; the error of the step that failed.
  static TlsResult<void> run(ClientHandshake& client, ScriptedServer& server, Bytes* outer = nullptr) {
    if (auto started = client.start(); !started) return started;
    auto events = drain_events(client);
    // ASSERT_ macros need a function returning void, so the checks here are EXPECT_ and do not
    // stop the run; at() then throws on an empty list, where [] would read past its end.
    EXPECT_EQ(events.size(), 1u);
    if (outer) *outer = events.at(0).data;
    const Bytes server_hello = server.server_hello(events.at(0).data);
    EXPECT_FALSE(server_hello.empty());
    if (auto fed = client.feed(Epoch::Initial, server_hello); !fed) return fed;
    // Drops what the ServerHello brought, so the loop at the end sees the events of the last step
    // alone.
    drain_events(client);
    // The rest of the server's messages go in as one block at the Handshake epoch. A refusal
    // surfaces in this step: HelloRetryKeepsTheOffer shows the ServerHello itself being taken
    // whether or not the offer was.
    if (auto fed = client.feed(Epoch::Handshake, joined_messages(server.flight())); !fed) return fed;
    // The client's success does not prove its own Finished right, so the server checks what the
    // client sends last.
    for (const auto& event : drain_events(client)) {
      if (event.kind == HandshakeEvent::Kind::Send) {
        EXPECT_TRUE(server.check_client_flight(event.data)) << "the client's Finished does not verify";
      }
    }
    return {};
  }

  static inline CertPtr* public_cert_ = nullptr;
};

// Runs a full handshake per row and compares three views of the hello: the bytes on the wire, the
// server's parse of the outer hello, and the inner hello the server rebuilt from the offer.
TEST_F(EchTest, EveryHelloWithASlotCarriesAnOfferTheServerTakes) {
  struct Case {
    const char* what;
    BrowserFingerprint fingerprint;
    bool stock;
    // The HPKE AEAD in the key's configuration: 0x0001 is AES-128-GCM, 0x0003 ChaCha20-Poly1305.
    // It seals the offer and is independent of the TLS suite below.
    std::uint16_t aead;
    // 0x1302 hashes with SHA-384, so its rows run the key schedule and the ECH confirmation over
    // 48-byte hashes instead of the 32 bytes of 0x1301.
    std::uint16_t suite = 0x1301;  // the server's choice
  };
  const Case cases[] = {
      {"chrome", BrowserFingerprint::Chrome131, false, 0x0001},
      {"android", BrowserFingerprint::ChromeAndroid149, false, 0x0003},
      {"edge", BrowserFingerprint::Edge150, false, 0x0001, 0x1302},
      {"firefox", BrowserFingerprint::Firefox152, false, 0x0003},
      {"chrome quic", BrowserFingerprint::ChromeQuic154, false, 0x0001},
      {"stock", BrowserFingerprint::Chrome131, true, 0x0001},
      {"stock, SHA-384 suite", BrowserFingerprint::Chrome131, true, 0x0003, 0x1302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = make_ech_key(kPublicName, 3, c.aead);
    auto options = script(key);
    options.suite = c.suite;
    ScriptedServer server(std::move(options));
    auto cfg = config(key.list(), c.fingerprint);
    cfg.stock_hello = c.stock;
    ClientHandshake client(std::move(cfg));
    Bytes outer;
    auto done = run(client, server, &outer);
    // The client can tell that an offer was refused but not why it did not open, so the server's
    // reason is printed beside the client's error.
    ASSERT_TRUE(done) << done.error().text << " / " << server.ech_failure();
    EXPECT_TRUE(client.done());
    EXPECT_TRUE(client.summary().ech_accepted);
    EXPECT_TRUE(server.ech_accepted());
    EXPECT_EQ(static_cast<std::uint16_t>(client.summary().suite), c.suite);

    // The outer hello names only the public name; the inner one the real.
    EXPECT_EQ(sni_of(server.outer_hello().extension(hello::ext_type::kServerName)), kPublicName);
    // Searches the whole message, so the real name left in another extension fails too.
    EXPECT_FALSE(has_text(outer, kRealName));
    EXPECT_EQ(sni_of(server.client_hello().extension(hello::ext_type::kServerName)), kRealName);
    // The inner hello as rebuilt has the outer's shares and session id,
    // TLS 1.3 alone, the inner marker, and none of the TLS 1.2 leftovers.
    EXPECT_EQ(server.client_hello().shares, server.outer_hello().shares);
    // An encoded inner hello travels with an empty session id, which the server fills in from the
    // outer one; equality here shows that the rebuild did so.
    EXPECT_EQ(server.client_hello().session_id, server.outer_hello().session_id);
    // One length byte, 2, then the single version 0x0304.
    EXPECT_EQ(*server.client_hello().extension(hello::ext_type::kSupportedVersions), (Bytes{0x02, 0x03, 0x04}));
    EXPECT_EQ(*server.client_hello().extension(hello::ext_type::kEncryptedClientHello), Bytes{0x01});
    for (std::uint16_t gone :
         {hello::ext_type::kEcPointFormats, hello::ext_type::kExtendedMasterSecret, hello::ext_type::kSessionTicket}) {
      EXPECT_EQ(server.client_hello().extension(gone), nullptr) << gone;
    }
    // Padded to a multiple of 32.
    EXPECT_EQ(server.encoded_inner().size() % 32, 0u);
    // The certificate was checked for the real name.
    EXPECT_EQ(client.summary().peer_chain.front(), proxy::transport::testing::cert_der(pki_->server.get()));
  }
}

TEST_F(EchTest, StockHelloIsOpenSslsShape) {
  const auto key = make_ech_key(kPublicName);
  auto cfg = config(key.list());
  cfg.stock_hello = true;
  ClientHandshake client(std::move(cfg));
  ASSERT_TRUE(client.start());
  const auto hello = read_client_hello(drain_events(client).at(0).data);
  ASSERT_TRUE(hello);
  std::vector<std::uint16_t> types;
  for (const auto& [type, body] : hello->extensions) types.push_back(type);
  // The vectors are compared in order, so moving an extension fails as well as adding or dropping
  // one. The ECH offer, 0xfe0d, comes last.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{0x0000, 0x000b, 0x000a, 0x0023, 0x0010, 0x0016, 0x0017, 0x000d, 0x002b,
                                               0x002d, 0x0033, 0xfe0d}));
  ASSERT_EQ(hello->shares.size(), 1u);
  EXPECT_EQ(hello->shares[0].first, hello::group::kX25519);
  EXPECT_EQ(hello->session_id.size(), 32u);
}

TEST_F(EchTest, HelloRetryKeepsTheOffer) {
  struct Case {
    bool accept;
    bool stock;
    std::optional<std::uint16_t> group;  // none: a cookie alone
  };
  // The stock hello has a share for X25519 alone, so a retry asking for secp256r1 makes it send a
  // new one. In the last row no group is asked for and the cookie is the reason for the second
  // hello.
  for (const auto [accept, stock, group] :
       {Case{true, false, hello::group::kSecp256r1}, Case{false, false, hello::group::kSecp256r1},
        Case{true, true, hello::group::kSecp256r1}, Case{true, false, std::nullopt}}) {
    SCOPED_TRACE(accept ? "taken" : "turned down");
    SCOPED_TRACE(stock ? "stock hello" : "chrome");
    SCOPED_TRACE(group ? "new share" : "cookie");
    const auto key = make_ech_key(kPublicName);
    ScriptedServer server(script(key, accept));
    auto cfg = config(key.list());
    cfg.stock_hello = stock;
    ClientHandshake client(std::move(cfg));
    ASSERT_TRUE(client.start());
    const Bytes first = drain_events(client).at(0).data;
    ASSERT_TRUE(client.feed(Epoch::Initial, server.hello_retry_request(first, group)));
    const auto events = drain_events(client);
    // There are no traffic keys before the ServerHello, so the second hello is the one event.
    ASSERT_EQ(events.size(), 1u);
    const Bytes& second = events[0].data;
    EXPECT_FALSE(has_text(second, kRealName));
    // The second offer goes on the same HPKE context: no enc.
    const auto seen = read_client_hello(second);
    ASSERT_TRUE(seen);
    const Bytes* offer = seen->extension(hello::ext_type::kEncryptedClientHello);
    ASSERT_TRUE(offer && offer->size() > 8);
    // The offer starts with its type (byte 0), KDF (1-2), AEAD (3-4) and config_id (5). Bytes 6-7
    // are the length of enc, zero here, and the payload's length follows from byte 8.
    EXPECT_EQ((*offer)[6], 0);
    EXPECT_EQ((*offer)[7], 0);

    // The server must have kept its HPKE context from the first hello, since without an enc it
    // cannot set one up for the second.
    const Bytes server_hello = server.server_hello(second);
    ASSERT_FALSE(server_hello.empty());
    ASSERT_TRUE(client.feed(Epoch::Initial, server_hello));
    drain_events(client);
    auto fed = client.feed(Epoch::Handshake, joined_messages(server.flight()));
    if (accept) {
      ASSERT_TRUE(fed) << fed.error().text;
      EXPECT_TRUE(server.ech_accepted()) << server.ech_failure();
      EXPECT_TRUE(client.done());
      EXPECT_TRUE(client.summary().ech_accepted);
      EXPECT_TRUE(client.summary().hello_retried);
      EXPECT_EQ(sni_of(server.client_hello().extension(hello::ext_type::kServerName)), kRealName);
      for (const auto& event : drain_events(client)) {
        if (event.kind == HandshakeEvent::Kind::Send) {
          EXPECT_TRUE(server.check_client_flight(event.data));
        }
      }
    } else {
      // The public name's certificate from script() verifies, so what ends the handshake is the
      // refusal itself. script() sets no retry configurations, hence the text.
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error().text, "the server rejected ECH and sent no retry configurations");
    }
  }
}

TEST_F(EchTest, RefusedOffersFailWithoutFallingBack) {
  const auto key = make_ech_key(kPublicName);
  // A second key for the same public name. Its list is well formed, so the client can report it as
  // usable news and not as a decoding error.
  const auto fresh = make_ech_key(kPublicName, 9);
  struct Case {
    const char* what;
    std::optional<Bytes> retry_configs;
    bool public_certificate;
    TlsError::Kind kind;
    // Empty means the text is not compared; likewise an alert of nullopt below.
    std::string text;
    std::optional<std::uint8_t> alert;
  };
  // In the last row the length announces 5 bytes and one follows. That is reported as a decoding
  // error even though the certificate would verify.
  const Case cases[] = {
      {"with retry configurations", fresh.list(), true, TlsError::Kind::General,
       "the server rejected ECH and sent retry configurations (ech-opts.config is out of date)", alert::kEchRequired},
      {"without", std::nullopt, true, TlsError::Kind::General,
       "the server rejected ECH and sent no retry configurations", alert::kEchRequired},
      // A refusal is checked for the public name: a certificate for the
      // real name alone does not do.
      {"certificate for the real name", std::nullopt, false, TlsError::Kind::BadCertificate, "", std::nullopt},
      {"malformed retry configurations", Bytes{0x00, 0x05, 0xfe}, true, TlsError::Kind::Decode,
       "malformed ECH retry configurations in EncryptedExtensions: the ECHConfigList's length does not match its bytes",
       alert::kDecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = script(key, false);
    options.ech_retry_configs = c.retry_configs;
    // script() chose the public name's certificate for a refusing server; this row swaps in the
    // other one, so the certificate check fails before the refusal is reported.
    if (!c.public_certificate) options.certificate = proxy::transport::testing::cert_der(pki_->server.get());
    ScriptedServer server(std::move(options));
    ClientHandshake client(config(key.list()));
    auto done = run(client, server);
    ASSERT_FALSE(done);
    EXPECT_FALSE(client.done());
    EXPECT_EQ(done.error().kind, c.kind) << done.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(done.error().text, c.text);
    }
    if (c.alert) {
      EXPECT_EQ(done.error().alert, c.alert);
    }
  }
}

TEST_F(EchTest, ListsNoClientCanUseFailBeforeAnythingIsSent) {
  const auto good = make_ech_key(kPublicName);
  Bytes cut = good.list();
  // The list's length field now counts one byte more than is there.
  cut.pop_back();
  // Works on a copy, so good.config stays intact for the next row. For example, with(good.config,
  // 6, 0x10) turns the KEM 0x0020 (X25519) into 0x0010 and leaves the framing valid.
  const auto with = [](Bytes config, std::size_t at, std::uint8_t value) {
    config[at] = value;
    Bytes list;
    wire::put_prefixed(list, config, 2);
    return list;
  };
  // Offsets in the ECHConfig: 4 config_id, 5-6 kem, 7-8 key length, 9-40
  // key, 41-42 suites length, 43-44 kdf, 45-46 aead.
  Bytes mandatory = good.config;
  {
    // One extension of type 0xff01 (high bit: mandatory) with no body.
    mandatory.resize(mandatory.size() - 2);
    // Replaces the empty extension list dropped above: 4 bytes of extensions, made of a 2-byte
    // type and a 2-byte length of zero.
    wire::put_u16(mandatory, 4);
    wire::put_u16(mandatory, 0xff01);
    wire::put_u16(mandatory, 0);
    // The length in bytes 2-3 leaves out the version and itself, 4 bytes. Dropping 2 bytes and
    // adding 6 raises it by 4; with the old value the entry would be wrong in its framing, not in
    // its extension.
    const std::size_t contents = mandatory.size() - 4;
    mandatory[2] = static_cast<std::uint8_t>(contents >> 8);
    mandatory[3] = static_cast<std::uint8_t>(contents);
  }
  Bytes mandatory_list;
  wire::put_prefixed(mandatory_list, mandatory, 2);
  // The count covers entries of the known version, which is why the list holding just another
  // version reports 0 instead of 1.
  const std::string none_usable = "ech config: none of the 1 ECH configuration(s) is usable";
  struct Case {
    const char* what;
    Bytes list;
    std::string text;  // prefix
  };
  const Case cases[] = {
      {"cut short", cut, "ech config: the ECHConfigList's length does not match its bytes"},
      {"empty", Bytes{0x00, 0x00}, "ech config: the ECHConfigList is empty"},
      {"other KEM", with(good.config, 6, 0x10), none_usable},
      {"other KDF", with(good.config, 44, 0x02), none_usable},
      {"other AEAD", with(good.config, 46, 0x02), none_usable},
      {"mandatory extension", mandatory_list, none_usable},
      {"no public name", make_ech_key("").list(), none_usable},
      {"other versions only", tls::testing::ech_list({tls::testing::ech_entry(0xfe0a, {1, 2, 3})}),
       "ech config: none of the 0 ECH configuration(s) is usable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientHandshake client(config(c.list));
    auto started = client.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, TlsError::Kind::General);
    EXPECT_TRUE(started.error().text.starts_with(c.text)) << started.error().text;
    // Nothing is queued, so no hello showing the real name goes out in place of the offer.
    EXPECT_TRUE(drain_events(client).empty());
  }
}

// start() must fail here, because going on without the extension would put the real name in a
// readable hello.
TEST_F(EchTest, ProfileWithoutASlotCannotOffer) {
  ClientHandshake client(config(make_ech_key(kPublicName).list(), BrowserFingerprint::Ios26));
  auto started = client.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "the selected uTLS fingerprint has no encrypted_client_hello extension, so it cannot carry an ECH offer");
  EXPECT_TRUE(drain_events(client).empty());
}

TEST_F(EchTest, ServerNameLeftOutStillVerified) {
  const auto key = make_ech_key(kPublicName);
  for (const bool with_ech : {false, true}) {
    SCOPED_TRACE(with_ech ? "with ECH" : "plain");
    auto options = script(key);
    // Both ends drop ECH together: the server loses its key here and the client its list below.
    if (!with_ech) options.ech.reset();
    ScriptedServer server(std::move(options));
    auto cfg = config(key.list());
    if (!with_ech) cfg.ech_config_list.reset();
    cfg.send_server_name = false;
    ClientHandshake client(std::move(cfg));
    Bytes outer;
    auto done = run(client, server, &outer);
    ASSERT_TRUE(done) << done.error().text;
    // With ECH on, even the public name is left out of the outer hello.
    EXPECT_EQ(read_client_hello(outer)->extension(hello::ext_type::kServerName), nullptr);
    EXPECT_EQ(server.client_hello().extension(hello::ext_type::kServerName), nullptr);
    EXPECT_EQ(client.summary().ech_accepted, with_ech);
  }
  {
    // The name is still what the certificate must carry.
    auto options = script(key);
    options.ech.reset();
    ScriptedServer server(std::move(options));
    // Built directly because config() fixes the name to kRealName. The server still presents the
    // certificate for test.vexo.local, which does not cover this name.
    auto cfg = client_config(BrowserFingerprint::Chrome131, "other.vexo.local", verifier_trusting(pki_->ca.get()));
    cfg.send_server_name = false;
    ClientHandshake client(std::move(cfg));
    auto done = run(client, server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, TlsError::Kind::BadCertificate);
  }
}

TEST_F(EchTest, TakenOfferGetsNoRetryConfigurations) {
  const auto key = make_ech_key(kPublicName);
  auto options = script(key);
  // Puts a valid list in EncryptedExtensions although the ServerHello confirms the offer. Retry
  // configurations belong to a refusal, so the client has to end the handshake instead of ignoring
  // them.
  options.ee_extensions = extension_bytes(hello::ext_type::kEncryptedClientHello, key.list());
  ScriptedServer server(std::move(options));
  ClientHandshake client(config(key.list()));
  auto done = run(client, server);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().alert, alert::kUnsupportedExtension);
}

}  // namespace
}  // namespace vexo::engine::tls13
