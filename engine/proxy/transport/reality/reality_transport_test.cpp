// The REALITY layer through the carrier against our REALITY test server on
// loopback, which relays clients it does not recognise to a TLS test site.

#include "engine/proxy/transport/reality/reality_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/crypto/pq_oracle_test_support.hpp"
#include "engine/proxy/transport/reality/reality_test_server.hpp"
#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::transport {
namespace {

namespace asio = boost::asio;
using testing::RealityServerSettings;
using testing::RealityTestServer;
using testing::TestPki;
using testing::TestTlsServer;
using Bytes = std::vector<std::uint8_t>;
using PqFault = RealityServerSettings::PqFault;

constexpr const char* kSite = "test.vexo.local";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return key;
}

// The camouflage site: an ordinary TLS server for kSite that counts the
// application bytes it receives.
struct CamouflageSite {
  TestPki pki;
  std::shared_ptr<std::atomic<std::size_t>> received = std::make_shared<std::atomic<std::size_t>>(0);
  TestTlsServer server{pki, {"h2"}, [counter = received](testing::PeerConnection& c) {
                         char buf[4096];
                         for (;;) {
                           const int n = SSL_read(c.ssl, buf, sizeof buf);
                           if (n <= 0) break;
                           *counter += static_cast<std::size_t>(n);
                         }
                       }};
  tls::TrustedRootsPtr roots() const {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, pki.ca.get());
    return std::make_shared<const tls::TrustedRoots>(store);
  }
};

RealityServerSettings settings(std::uint16_t fallback_port) {
  RealityServerSettings s;
  s.private_key = fixed_key(7);
  s.short_ids = {Bytes{0x01, 0x23, 0x45, 0x67, 0, 0, 0, 0}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
  s.fallback_port = fallback_port;
  return s;
}

struct Client {
  std::array<std::uint8_t, 32> public_key{};
  Bytes short_id{0x01, 0x23, 0x45, 0x67};
  std::optional<Bytes> pq_verify_key;
  std::optional<BrowserFingerprint> fingerprint;
  std::string server_name = kSite;
  tls::TrustedRootsPtr roots;

  StreamTransportPtr layer() const {
    auto options = build_reality_options(server_name, public_key, short_id, pq_verify_key);
    auto copy = std::make_shared<RealityOptions>(*set_reality_fingerprint(options, fingerprint));
    copy->roots = roots;
    return make_reality_transport(std::move(copy));
  }
};

// Connects, writes `payload` and reads as many bytes back.
IoResult<Bytes> echo_through(const StreamTransportPtr& layer, std::uint16_t port, const Bytes& payload,
                             bool splicable = false) {
  return test_support::run([&]() -> asio::awaitable<IoResult<Bytes>> {
    auto carried = co_await transport_carrier(nullptr, nullptr, "127.0.0.1", port, nullptr, layer, nullptr, splicable);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    if (splicable && !carried->switches) co_return std::unexpected(IoError::other("no splice switches"));
    auto& stream = *carried->stream;
    auto wrote = co_await stream.write(payload);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    Bytes all;
    Bytes buf(8192);
    while (all.size() < payload.size()) {
      auto n = co_await stream.read_some(buf);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_await stream.shutdown();
    co_return all;
  }());
}

class RealityTest : public ::testing::Test {
 protected:
  CamouflageSite site;
};

TEST_F(RealityTest, EveryProfileAuthenticatesWithTheSealedSessionId) {
  struct Case {
    std::optional<BrowserFingerprint> fingerprint;
    bool prefer_mlkem;
  };
  const Case cases[] = {
      {std::nullopt, false},  // no profile named: Chrome131
      {BrowserFingerprint::Chrome131, true},
      {BrowserFingerprint::Ios26, false},
      {BrowserFingerprint::ChromeAndroid149, true},
      {BrowserFingerprint::Edge150, false},
      {BrowserFingerprint::Firefox152, true},
  };
  for (const Case& c : cases) {
    auto s = settings(site.server.port());
    s.prefer_mlkem = c.prefer_mlkem;
    RealityTestServer server(s, &RealityTestServer::echo);
    Client client;
    client.public_key = server.public_key();
    client.fingerprint = c.fingerprint;
    Bytes payload(40'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    const auto before = std::chrono::system_clock::now();
    auto echoed = echo_through(client.layer(), server.port(), payload, c.prefer_mlkem);
    const std::string what = c.fingerprint ? std::to_string(static_cast<int>(*c.fingerprint)) : "none";
    ASSERT_TRUE(echoed) << what << ": " << echoed.error().message();
    EXPECT_EQ(*echoed, payload) << what;

    const auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 1u) << what;
    const auto& h = hellos[0];
    EXPECT_TRUE(h.authentic && h.handshake_ok && !h.relayed) << what;
    EXPECT_EQ(h.sni, kSite) << what;
    EXPECT_EQ(h.offered_alpn, (std::vector<std::string>{"h2", "http/1.1"})) << what;
    // The token inside the session id: version 26.7.11, a zero, the time,
    // the short id padded with zeros.
    ASSERT_EQ(h.plain_token.size(), 16u) << what;
    EXPECT_EQ(Bytes(h.plain_token.begin(), h.plain_token.begin() + 4), (Bytes{0x1a, 0x07, 0x0b, 0x00})) << what;
    const std::uint32_t t = static_cast<std::uint32_t>(h.plain_token[4]) << 24 | h.plain_token[5] << 16 |
                            h.plain_token[6] << 8 | h.plain_token[7];
    const auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    EXPECT_LE(std::chrono::abs(sent - before), std::chrono::seconds(5)) << what;
    EXPECT_EQ(Bytes(h.plain_token.begin() + 8, h.plain_token.end()), (Bytes{0x01, 0x23, 0x45, 0x67, 0, 0, 0, 0}));
    // The wire carries only the sealed form.
    EXPECT_NE(Bytes(h.session_id.begin(), h.session_id.begin() + 3), (Bytes{0x1a, 0x07, 0x0b})) << what;
  }
}

TEST_F(RealityTest, ShortIdLimitAndServerNameAreCheckedPerConnection) {
  RealityTestServer server(settings(site.server.port()), &RealityTestServer::echo);
  Client client;
  client.public_key = server.public_key();
  client.short_id = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(echo_through(client.layer(), server.port(), bytes("eight")));

  client.short_id.push_back(9);
  auto nine = echo_through(client.layer(), server.port(), bytes("nine"));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind(), session::IoErrorKind::InvalidInput);
  EXPECT_EQ(nine.error().message(), "Reality short_id must be at most 8 bytes");

  client.short_id = {1};
  client.server_name = "bad name!";
  auto bad = echo_through(client.layer(), server.port(), bytes("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), session::IoErrorKind::InvalidInput);
  EXPECT_EQ(server.hellos().size(), 1u);
}

// A server that does not recognise the client relays it to the camouflage
// site. With that site's certificate untrusted the ordinary check refuses
// it; trusted, the layer still refuses, and not one proxy byte reaches it.
TEST_F(RealityTest, ServersThatAnswerAsTheSiteAreRefused) {
  RealityTestServer server(settings(site.server.port()), &RealityTestServer::echo);
  struct Case {
    const char* what;
    bool wrong_key;
    Bytes short_id;
    bool trust_site;
    const char* error_part;
  };
  const Case cases[] = {
      {"wrong public key, untrusted site", true, {0x01, 0x23, 0x45, 0x67}, false, "certificate verify failed"},
      {"wrong public key, trusted site", true, {0x01, 0x23, 0x45, 0x67}, true, "answered as an ordinary TLS site"},
      {"unknown short id, trusted site", false, {0x0f}, true, "answered as an ordinary TLS site"},
  };
  for (const Case& c : cases) {
    Client client;
    client.public_key = c.wrong_key ? fixed_key(99) : server.public_key();
    client.short_id = c.short_id;
    if (c.trust_site) client.roots = site.roots();
    auto r = echo_through(client.layer(), server.port(), bytes("VLESS request naming the user"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.what << ": " << r.error().message();
  }
  const auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 3u);
  for (const auto& h : hellos) EXPECT_TRUE(h.relayed && !h.authentic);
  EXPECT_FALSE(hellos[0].opened);
  EXPECT_TRUE(hellos[2].opened);  // right key, short id not on the server's list
  // The site saw the handshakes, never the request.
  for (int i = 0; i < 50 && site.server.hellos().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*site.received, 0u);
}

TEST_F(RealityTest, HelloRetryRequestIsRefused) {
  auto s = settings(site.server.port());
  s.hello_retry = true;
  RealityTestServer server(s, &RealityTestServer::echo);
  Client client;
  client.public_key = server.public_key();
  auto r = echo_through(client.layer(), server.port(), bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("REALITY cannot complete through a HelloRetryRequest; it asks for a secp256r1 "
                                     "key share"),
            std::string::npos)
      << r.error().message();
}

class RealityPqTest : public RealityTest {
 protected:
  static void SetUpTestSuite() {
    if (crypto::test_support::pq_oracle_unavailable()) return;
    const Bytes seed(32, 0x42);
    auto keys = crypto::test_support::mldsa65_oracle_keygen(seed);
    if (keys) keys_ = new crypto::test_support::OracleSigningKeys(std::move(*keys));
    const Bytes other_seed(32, 0x43);
    auto other = crypto::test_support::mldsa65_oracle_keygen(other_seed);
    if (other) other_pk_ = new Bytes(std::move(other->pk));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_pk_;
    keys_ = nullptr;
    other_pk_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = crypto::test_support::pq_oracle_unavailable()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(keys_ && other_pk_) << "the ML-DSA-65 oracle made no keys";
  }
  static crypto::test_support::OracleSigningKeys* keys_;
  static Bytes* other_pk_;
};
crypto::test_support::OracleSigningKeys* RealityPqTest::keys_ = nullptr;
Bytes* RealityPqTest::other_pk_ = nullptr;

TEST_F(RealityPqTest, TheSignedHandshakeIsCheckedWithTheVerifyKey) {
  struct Case {
    const char* what;
    PqFault fault;
    int key;  // 0: the server's, 1: another, 2: the server's less its last byte
    bool reality;
    const char* error;  // none: connects
  };
  const Case cases[] = {
      {"signed", PqFault::None, 0, true, nullptr},
      {"no extension", PqFault::NoExtension, 0, true, "Reality PQ: leaf cert has no extensions (downgrade attack?)"},
      {"short extension", PqFault::ShortExtension, 0, true,
       "Reality PQ: cert ext[0] is wrong size for ML-DSA-65 signature (expected 3309 bytes, got 3308)"},
      {"damaged signature", PqFault::WrongSignature, 0, true, "Reality PQ: ML-DSA-65 signature verification failed"},
      {"another verify key", PqFault::None, 1, true, "Reality PQ: ML-DSA-65 signature verification failed"},
      {"short verify key", PqFault::None, 2, true,
       "Reality PQ: malformed mldsa65_verify_key (expected 1952 bytes per FIPS-204, got 1951)"},
      {"the site itself", PqFault::None, 0, false,
       "Reality PQ: server is not Reality (classic HMAC mismatch); refusing fallback when PQ enforced"},
  };
  for (const Case& c : cases) {
    auto s = settings(site.server.port());
    s.mldsa_secret_key = keys_->sk;
    s.pq_fault = c.fault;
    RealityTestServer server(s, &RealityTestServer::echo);
    Client client;
    client.public_key = c.reality ? server.public_key() : fixed_key(99);
    client.roots = site.roots();
    client.pq_verify_key = c.key == 1 ? *other_pk_ : keys_->pk;
    if (c.key == 2) client.pq_verify_key->pop_back();
    auto r = echo_through(client.layer(), server.port(), bytes("pq"));
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, bytes("pq"));
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport
