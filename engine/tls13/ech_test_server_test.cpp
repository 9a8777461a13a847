// The ECH test server: its configuration list, an offer sealed by hand,
// our client's GREASE and real offers over TCP, rejections and the relay.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/hpke.hpp"
#include "engine/tls/ech.hpp"
#include "engine/tls13/ech_test_server_test_support.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/tls13_test_support.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13 {
namespace {

using testing::EchSeen;
using testing::EchServerHandshake;
using testing::EchServerMode;
using testing::EchServerOptions;
using testing::EchServerSetup;
using testing::EchServerSetupPtr;
using testing::EchTestServer;
using namespace testing::ech_server_detail;

// A blocking client connection to 127.0.0.1:port driving a Tls13Connection.
class SocketClient {
 public:
  // Does not report a failed connect itself: connected_ keeps the result and handshake() turns it
  // into an error.
  explicit SocketClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketClient() { ::close(fd_); }

  // Runs the handshake; the client's error, or none.
  std::optional<TlsError> handshake(Tls13Connection& tls) {
    if (!connected_) return TlsError{TlsError::Kind::General, "no connection", {}};
    // Each step sends what is pending and blocks for one read, so the loop ends when the handshake
    // is done, the connection fails or the server closes.
    while (!tls.handshake_done()) {
      if (auto failed = step(tls)) return failed;
    }
    flush(tls);
    return std::nullopt;
  }

  // Sends `data` and reads until as many bytes came back (or the server ended).
  std::string round_trip(Tls13Connection& tls, std::string_view data) {
    EXPECT_TRUE(tls.write_plaintext(View(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    flush(tls);
    std::string got;
    while (got.size() < data.size()) {
      // Reads from the socket just when no decrypted bytes are waiting; otherwise the blocking
      // read could wait for data that has already arrived.
      if (tls.plaintext_available() == 0 && step(tls)) break;
      // May be empty, for instance when the last read held part of a record. Nothing is appended
      // then and the loop goes round again.
      std::vector<std::uint8_t> buf(tls.plaintext_available());
      const std::size_t n = tls.read_plaintext(buf);
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // Without this check the next step would block or run into the end of the stream after the
      // server's close.
      if (tls.peer_closed()) break;
    }
    return got;
  }
  // Everything read until the server's close_notify (or its EOF).
  std::string read_to_close(Tls13Connection& tls) {
    std::string got;
    for (;;) {
      // Buffered plaintext is taken before the close is looked at, so data that arrived in the
      // same read as the close_notify is not lost. The first pass also picks up what came with the
      // end of the handshake.
      std::vector<std::uint8_t> buf(tls.plaintext_available());
      const std::size_t n = tls.read_plaintext(buf);
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (tls.peer_closed() || step(tls)) break;
    }
    return got;
  }

 private:
  // Moves the connection's pending records to the socket; with none pending nothing is written.
  void flush(Tls13Connection& tls) {
    Bytes out;
    tls.take_output(out);
    if (!out.empty()) write_all(fd_, out);
  }
  std::optional<TlsError> step(Tls13Connection& tls) {
    // Sending comes before the blocking read: the server may be waiting for these bytes, and then
    // both sides would wait forever. In the first step of a handshake this is what sends the
    // ClientHello.
    flush(tls);
    std::uint8_t buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // End of stream (0) and a read error (negative) are treated alike. An end that the connection
    // accepts is still returned as an "eof" error, because the callers' loops stop on an error.
    if (n <= 0) {
      auto eof = tls.feed_eof();
      return eof ? TlsError{TlsError::Kind::General, "eof", {}} : eof.error();
    }
    auto fed = tls.feed(View(buf, static_cast<std::size_t>(n)));
    // Comes before the result is looked at, so output queued by a feed that failed still reaches
    // the server.
    flush(tls);
    if (!fed) return fed.error();
    return std::nullopt;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Unlike EchTest's suite-wide PKI, this fixture has its own for each test. Both helpers draw on
// it, so the client's verifier accepts what the server's setup signs.
class EchTestServerTest : public ::testing::Test {
 protected:
  EchServerSetupPtr make_setup(EchServerOptions options = {}) {
    // Overrides whatever CA the caller set. The options hold plain pointers into pki_, which lives
    // as long as the test.
    options.ca = pki_.ca.get();
    options.ca_key = pki_.ca_key.get();
    return EchServerSetup::create(std::move(options));
  }
  // Has no ECH list, so a profile with a slot sends a GREASE offer. Tests that want a real offer
  // set ech_config_list themselves.
  ClientConfig config(std::string name) {
    return testing::client_config(BrowserFingerprint::Chrome131, std::move(name),
                                  testing::verifier_trusting(pki_.ca.get()));
  }

  testing::TestPki pki_;
};

TEST_F(EchTestServerTest, TheConfigListCarriesTheKeyTheSuitesAndThePublicName) {
  EchServerOptions options;
  options.config_id = 0x17;
  options.public_name = "cover.vexo.local";
  options.maximum_name_length = 40;
  const auto setup = make_setup(options);

  const auto check = tls::check_ech_config_list(setup->config_list());
  EXPECT_TRUE(check.checked);
  EXPECT_EQ(check.kept, 1u);
  // Equal to the input: the client's check dropped nothing from the list.
  EXPECT_EQ(check.reduced, setup->config_list());
  const auto resolved = tls::resolve_ech_option({true, setup->config_list_base64()}, "ech");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, tls::EchSetting(tls::EchConfigList{setup->config_list()}));

  // Takes the list apart by hand, independently of the client's parser. The empty() checks make
  // sure that no bytes are left over at a level: after the list, after its one entry, and after
  // the entry's last field.
  wire::Reader list(setup->config_list());
  auto entries = list.prefixed(2);
  ASSERT_TRUE(entries && list.empty());
  wire::Reader entry(*entries);
  EXPECT_EQ(entry.u16(), tls::kEchConfigVersion);
  auto contents = entry.prefixed(2);
  ASSERT_TRUE(contents && entry.empty());
  wire::Reader c(*contents);
  EXPECT_EQ(c.u8(), 0x17);
  EXPECT_EQ(c.u16(), crypto::kHpkeKemX25519HkdfSha256);
  auto key = c.prefixed(2);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()),
            Bytes(setup->published_key().public_key.begin(), setup->published_key().public_key.end()));
  auto suites = c.prefixed(2);
  ASSERT_TRUE(suites);
  // Two suites of 4 bytes, KDF then AEAD: HKDF-SHA256 (1) with AES-128-GCM (1), and the same KDF
  // with ChaCha20-Poly1305 (3).
  EXPECT_EQ(Bytes(suites->begin(), suites->end()), (Bytes{0, 1, 0, 1, 0, 1, 0, 3}));
  EXPECT_EQ(c.u8(), 40);
  auto name = c.prefixed(1);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), "cover.vexo.local");
  auto extensions = c.prefixed(2);
  ASSERT_TRUE(extensions && extensions->empty() && c.empty());

  // After a key rotation the published list is stale; the retry list has
  // the key in use.
  options.mode = EchServerMode::WrongKey;
  // options was passed by value to the first make_setup, so it can be changed and used again here.
  const auto rotated = make_setup(options);
  EXPECT_NE(rotated->config_list(), rotated->retry_config_list());
  EXPECT_EQ(tls::check_ech_config_list(rotated->retry_config_list()).kept, 1u);
}

// Our client's GREASE ECH does not open: the server answers the outer hello
// as the public name, with its retry configurations, and relays; a profile
// without an ECH slot gets the same answer without them.
TEST_F(EchTestServerTest, AGreaseOfferIsAnsweredAsThePublicName) {
  // One server takes the connections of the whole loop, so its list of records grows and back() is
  // the latest client's.
  const auto setup = make_setup();
  EchTestServer server(setup);
  struct Profile {
    BrowserFingerprint fingerprint;
    bool ech_slot;
  };
  const Profile profiles[] = {{BrowserFingerprint::Chrome131, true},
                              {BrowserFingerprint::ChromeAndroid149, true},
                              {BrowserFingerprint::Edge150, true},
                              {BrowserFingerprint::Firefox152, true},
                              {BrowserFingerprint::Ios26, false}};
  for (const auto [profile, ech_slot] : profiles) {
    SCOPED_TRACE(static_cast<int>(profile));
    ClientConfig c = config("public.vexo.local");
    c.fingerprint = profile;
    auto tls = Tls13Connection::create(std::move(c));
    ASSERT_TRUE(tls);
    SocketClient client(server.port());
    const auto failed = client.handshake(**tls);
    ASSERT_FALSE(failed) << failed->text;
    // Comes before seen() is read: an echo shows that the server has finished its handshake with
    // this client.
    EXPECT_EQ(client.round_trip(**tls, "ping over the outer hello"), "ping over the outer hello");
    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().outer_sni, "public.vexo.local");
    // The server cannot tell GREASE from a real offer for a key it does not hold, so it counts as
    // offered but not accepted.
    EXPECT_EQ(seen.back().ech_offered, ech_slot);
    EXPECT_FALSE(seen.back().ech_accepted);
    // Retry configurations answer an offer, so a hello without one gets none. Where they are sent,
    // a client that made no real offer carries on, as the successful handshake above shows.
    EXPECT_EQ(seen.back().retry_configs_sent, ech_slot);
    EXPECT_TRUE(seen.back().handshake_ok);
    EXPECT_FALSE((*tls)->summary().ech_accepted);
  }
}

TEST_F(EchTestServerTest, AHelloRetryWithACookieComesFirstWhenAsked) {
  EchServerOptions options;
  options.hello_retry = true;
  EchTestServer server(make_setup(options));
  auto tls = Tls13Connection::create(config("public.vexo.local"));
  ASSERT_TRUE(tls);
  SocketClient client(server.port());
  const auto failed = client.handshake(**tls);
  ASSERT_FALSE(failed) << failed->text;
  EXPECT_TRUE((*tls)->summary().hello_retried);
  EXPECT_EQ(client.round_trip(**tls, "after the retry"), "after the retry");
  const auto seen = server.seen();
  // Both hellos belong to one connection and so to one record.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hello_retried);
  EXPECT_TRUE(seen[0].handshake_ok);
}

// A backend that answers the first bytes it reads with "backend:" and them,
// then ends its side.
class OneShotBackend {
 public:
  // Binding and listening are done before the thread starts, so port() is valid once the object
  // exists and a connection made before accept() runs waits in the queue.
  OneShotBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // The port was left 0 for the system to choose; getsockname reads back the one it gave.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // accept() fails when the destructor shuts the socket down before anyone has connected; the
      // thread then just ends.
      if (c < 0) return;
      char buf[256];
      // A single read, so the test's message has to be short enough to arrive in one piece and fit
      // in 256 bytes. If the read gives nothing the answer is "backend:" alone.
      const ssize_t n = ::read(c, buf, sizeof buf);
      const std::string answer = "backend:" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      write_all(c, text(answer));
      ::close(c);
    });
  }
  ~OneShotBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept(), which would otherwise hold up
    // join() for good. The socket is closed after the join, so its number cannot be reused while
    // the thread may still touch it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(EchTestServerTest, ThePlaintextIsRelayedToTheBackendAndItsEndComesBackAsCloseNotify) {
  // Declared before the server, so it is destroyed after it and the relay has its backend for as
  // long as it runs.
  OneShotBackend backend;
  EchTestServer server(make_setup(), backend.port());
  auto tls = Tls13Connection::create(config("public.vexo.local"));
  ASSERT_TRUE(tls);
  SocketClient client(server.port());
  const auto failed = client.handshake(**tls);
  ASSERT_FALSE(failed) << failed->text;
  // This just queues the records; the first step inside read_to_close sends them. The backend then
  // sees "hello" and answers "backend:hello".
  ASSERT_TRUE((*tls)->write_plaintext(text("hello")));
  EXPECT_EQ(client.read_to_close(**tls), "backend:hello");
  // read_to_close also stops on an error or a bare end of stream, so the close is checked on its
  // own.
  EXPECT_TRUE((*tls)->peer_closed());
}

// The first ClientHello our client sends for `name` (GREASE ECH in its slot).
Bytes client_hello_for(ClientConfig config) {
  // Runs no further than the first event, so no server is needed. The result is the whole
  // handshake message with its 4-byte header, which seal_offer skips.
  ClientHandshake hs(std::move(config));
  EXPECT_TRUE(hs.start());
  auto event = hs.next_event();
  EXPECT_TRUE(event && event->kind == HandshakeEvent::Kind::Send);
  return event ? event->data : Bytes{};
}

struct SealedOffer {
  Bytes outer_message;
  Bytes inner_random;
};

// An outer hello with a real offer, built from our client's hello for the
// inner name: the inner keeps its extensions but names the key share
// through ech_outer_extensions, the outer carries the public name.
SealedOffer seal_offer(const EchServerSetup& setup, Bytes hello_message, crypto::HpkeAead aead, std::size_t padding) {
  // The 4 bytes are the handshake header: the type and a 3-byte length. Neither the encoded inner
  // hello nor the AAD includes it.
  auto base = read_hello(View(hello_message).subspan(4));
  EXPECT_TRUE(base);
  Hello inner = *base;
  // The encoded form leaves the session id empty, and the server copies it from the outer hello.
  inner.session_id.clear();
  for (auto& e : inner.extensions) {
    // The single byte 1 marks the hello as the inner one.
    if (e.type == kExtEch) e.body = {1};
    if (e.type == kExtKeyShare) {
      e.type = kExtEchOuterExtensions;
      // A list length of 2, then extension type 51 (key_share). The replacement stays at the same
      // position, so the server puts the outer hello's share back where it was.
      e.body = {2, 0, 51};
    }
  }
  Bytes encoded = write_hello(inner);
  // The zeros follow the hello inside the sealed text; a caller passing 11 expects the server to
  // report 11 bytes of padding.
  encoded.insert(encoded.end(), padding, 0);

  // The HPKE info is "tls ech", a zero byte and the single ECHConfig without the list's length. It
  // must match the server's byte for byte, or the two derive different keys and the payload does
  // not open.
  Bytes info;
  append(info, text("tls ech"));
  info.push_back(0);
  append(info, setup.config());
  // Seals to the published key, which in WrongKey mode is not the one the server uses. That is how
  // AnOfferThatDoesNotOpenIsRejected gets its refusal.
  auto sender = crypto::hpke_setup_base_sender(aead, setup.published_key().public_key, info);
  EXPECT_TRUE(sender);

  Hello outer = *base;
  Bytes sni_list;
  // The leading 0 is the host_name type. For public.vexo.local, 17 bytes, the entry is 1 + 2 + 17
  // = 20 bytes, so the list starts with 00 14.
  Bytes entry{0};
  vec16(entry, text(setup.options().public_name));
  vec16(sni_list, entry);
  // Writes an offer in wire order: type 0 for outer, KDF, AEAD, config_id, enc and payload. It is
  // called twice, first with zeros and then with the sealed text, so both bodies have the same
  // layout.
  auto outer_ech = [&](View payload) {
    Bytes body{0};
    put16(body, crypto::kHpkeKdfHkdfSha256);
    put16(body, static_cast<std::uint16_t>(aead));
    put8(body, setup.options().config_id);
    vec16(body, sender->enc);
    vec16(body, payload);
    return body;
  };
  for (auto& e : outer.extensions) {
    if (e.type == kExtServerName) e.body = sni_list;
    // The AAD is the outer hello with its payload zeroed, and its lengths must already be final.
    // The AEAD tag adds 16 bytes, so an encoded inner hello of 300 bytes needs 316 zeros.
    if (e.type == kExtEch) e.body = outer_ech(Bytes(encoded.size() + 16, 0));
  }
  // Taken after the public name and the zeroed offer are in place. Changing any other byte of the
  // outer hello after this would keep the payload from opening.
  const Bytes aad = write_hello(outer);
  auto payload = sender->context.seal(aad, encoded);
  EXPECT_TRUE(payload);
  // The sealed payload is as long as the zeros were, so the lengths covered by the AAD still hold.
  for (auto& e : outer.extensions) {
    if (e.type == kExtEch) e.body = outer_ech(*payload);
  }
  // Type 1 is client_hello; handshake() puts back the header that was skipped at the start.
  return {handshake(1, write_hello(outer)), inner.random};
}

TEST_F(EchTestServerTest, AHandSealedOfferOpensAndTheInnerHelloIsAnswered) {
  for (const auto aead : {crypto::HpkeAead::Aes128Gcm, crypto::HpkeAead::Chacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(aead));
    const auto setup = make_setup();
    // The hello comes from a profile with a GREASE slot, which matters because seal_offer fills an
    // existing ECH extension and does not add one.
    const auto offer = seal_offer(*setup, client_hello_for(config("inner.vexo.local")), aead, 11);
    // Drives the server's handshake core directly, with no socket or records.
    EchServerHandshake hs(setup);
    ASSERT_TRUE(hs.feed(Epoch::Initial, offer.outer_message)) << hs.seen().failure;
    const EchSeen& seen = hs.seen();
    EXPECT_TRUE(seen.ech_offered);
    EXPECT_TRUE(seen.ech_accepted);
    EXPECT_EQ(seen.outer_sni, "public.vexo.local");
    EXPECT_EQ(seen.inner_sni, "inner.vexo.local");
    EXPECT_EQ(seen.config_id, setup->options().config_id);
    EXPECT_EQ(seen.aead, aead);
    // This and the padding below are the server's own findings from the opened text, and they
    // match what seal_offer put in.
    EXPECT_EQ(seen.compressed_extensions, std::vector<std::uint16_t>{kExtKeyShare});
    EXPECT_EQ(seen.inner_padding, 11u);
    EXPECT_TRUE(seen.inner_marker);
    EXPECT_FALSE(seen.retry_configs_sent);
    auto sh = hs.next_event();
    ASSERT_TRUE(sh && sh->kind == HandshakeEvent::Kind::Send && sh->epoch == Epoch::Initial);
    // certificate(true) is the one for an accepted offer; a refusal gets certificate(false).
    EXPECT_EQ(hs.certificate(), setup->certificate(true));
  }
}

// The same offer against a server that rotated its key, with and without
// retry configurations.
TEST_F(EchTestServerTest, AnOfferThatDoesNotOpenIsRejected) {
  for (const bool retry : {true, false}) {
    EchServerOptions options;
    options.mode = EchServerMode::WrongKey;
    options.send_retry_configs = retry;
    const auto setup = make_setup(options);
    const auto offer = seal_offer(*setup, client_hello_for(config("inner.vexo.local")), crypto::HpkeAead::Aes128Gcm, 0);
    EchServerHandshake hs(setup);
    // An offer that does not open is no error for the server: it goes on with the outer hello,
    // just as it does for GREASE.
    ASSERT_TRUE(hs.feed(Epoch::Initial, offer.outer_message)) << hs.seen().failure;
    EXPECT_TRUE(hs.seen().ech_offered);
    EXPECT_FALSE(hs.seen().ech_accepted);
    // Without an opened payload there is no inner hello to take a name from, so the field stays
    // unset.
    EXPECT_FALSE(hs.seen().inner_sni);
    EXPECT_EQ(hs.seen().retry_configs_sent, retry);
    EXPECT_EQ(hs.certificate(), setup->certificate(false));
  }
}

// Our client's real offer against the server: the inner name is answered
// behind the public one, with or without a HelloRetryRequest, for a
// browser profile and the stock-shaped hello, under either HPKE AEAD.
TEST_F(EchTestServerTest, OurClientsOfferIsAcceptedAndTheInnerNameAnswers) {
  using crypto::HpkeAead;
  struct Case {
    const char* name;
    BrowserFingerprint fingerprint;
    bool stock_hello;
    // The AEADs listed in the server's configuration, in order. The client is expected to take the
    // first, so the row with both ends up with AES-128-GCM.
    std::vector<HpkeAead> suites;
    bool hello_retry;
  };
  const Case cases[] = {
      {"chrome", BrowserFingerprint::Chrome131, false, {HpkeAead::Aes128Gcm, HpkeAead::Chacha20Poly1305}, false},
      {"firefox chacha", BrowserFingerprint::Firefox152, false, {HpkeAead::Chacha20Poly1305}, false},
      {"chrome retry", BrowserFingerprint::Chrome131, false, {HpkeAead::Aes128Gcm}, true},
      {"stock", BrowserFingerprint::Chrome131, true, {HpkeAead::Aes128Gcm}, false},
      {"stock retry", BrowserFingerprint::Chrome131, true, {HpkeAead::Chacha20Poly1305}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchServerOptions options;
    options.suites = c.suites;
    options.hello_retry = c.hello_retry;
    const auto setup = make_setup(options);
    EchTestServer server(setup);
    // make_setup got a copy of options, so the names in it can still be read here and in the
    // checks below.
    ClientConfig cfg = config(options.inner_name);
    cfg.fingerprint = c.fingerprint;
    cfg.stock_hello = c.stock_hello;
    cfg.ech_config_list = setup->config_list();
    auto tls = Tls13Connection::create(std::move(cfg));
    ASSERT_TRUE(tls);
    SocketClient client(server.port());
    const auto failed = client.handshake(**tls);
    // The server may not have recorded anything when the client fails, so its list is checked for
    // being empty before its first entry is read.
    ASSERT_FALSE(failed) << failed->text << " / server: " << (server.seen().empty() ? "" : server.seen()[0].failure);
    EXPECT_TRUE((*tls)->summary().ech_accepted);
    EXPECT_EQ((*tls)->summary().hello_retried, c.hello_retry);
    ASSERT_FALSE((*tls)->summary().peer_chain.empty());
    // The certificate for the inner name, which shows that the client verified that name and not
    // the public one.
    EXPECT_EQ((*tls)->summary().peer_chain[0], setup->certificate(true));
    // As in the GREASE test, the echo makes sure that the server's handshake is over before its
    // record is read.
    EXPECT_EQ(client.round_trip(**tls, "behind the public name"), "behind the public name");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outer_sni, options.public_name);
    EXPECT_EQ(seen[0].inner_sni, options.inner_name);
    EXPECT_TRUE(seen[0].ech_accepted);
    EXPECT_TRUE(seen[0].inner_marker);
    EXPECT_EQ(seen[0].config_id, options.config_id);
    EXPECT_EQ(seen[0].aead, c.suites.front());
    EXPECT_EQ(seen[0].hello_retried, c.hello_retry);
    EXPECT_FALSE(seen[0].retry_configs_sent);
    EXPECT_TRUE(seen[0].handshake_ok);
  }
}

// A server that cannot open the offer answers as the public name; the
// client refuses to go on and says whether retry configurations came.
TEST_F(EchTestServerTest, ARejectedOfferFailsOurClientsHandshake) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    EchServerOptions options;
    options.mode = EchServerMode::WrongKey;
    options.send_retry_configs = retry;
    const auto setup = make_setup(options);
    EchTestServer server(setup);
    ClientConfig cfg = config(options.inner_name);
    // In WrongKey mode the published list is stale, so the client seals to a key the server no
    // longer uses.
    cfg.ech_config_list = setup->config_list();
    auto tls = Tls13Connection::create(std::move(cfg));
    ASSERT_TRUE(tls);
    SocketClient client(server.port());
    const auto failed = client.handshake(**tls);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, TlsError::Kind::General) << failed->text;
    EXPECT_NE(failed->text.find("rejected ECH"), std::string::npos) << failed->text;
    // "sent retry configurations" does not occur inside "sent no retry configurations", so neither
    // message can pass for the other.
    EXPECT_NE(failed->text.find(retry ? "sent retry configurations" : "sent no retry configurations"),
              std::string::npos)
        << failed->text;
    // Waits for the record instead of reading seen() at once: the handshake failed, so there is no
    // echo to show that the server is done with this connection.
    const auto seen = server.wait_seen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outer_sni, options.public_name);
    EXPECT_TRUE(seen[0].ech_offered);
    EXPECT_FALSE(seen[0].ech_accepted);
    EXPECT_EQ(seen[0].retry_configs_sent, retry);
    EXPECT_FALSE(seen[0].inner_sni);
  }
}

// The core without records, as QUIC drives it: our client's and the
// server's handshake events handed across per epoch. Each side's write
// secret is the other's read secret, the transport parameters cross, and
// the exporter secrets agree.
TEST_F(EchTestServerTest, TheCoreAnswersOurQuicHelloPerEpoch) {
  for (const bool hello_retry : {false, true}) {
    SCOPED_TRACE(hello_retry);
    EchServerOptions options;
    options.hello_retry = hello_retry;
    options.alpn = {"h3"};
    const auto setup = make_setup(options);
    EchServerHandshake server(setup);
    // Set before the hello is fed, since the server's parameters go out in the flight that answers
    // it.
    server.set_quic_transport_parameters(testing::bytes_of("server parameters"));
    ClientConfig cfg = config(options.inner_name);
    cfg.fingerprint = BrowserFingerprint::ChromeQuic154;
    cfg.alpn = {"h3"};
    cfg.quic_transport_parameters = testing::bytes_of("client parameters");
    cfg.ech_config_list = setup->config_list();
    ClientHandshake client(std::move(cfg));
    ASSERT_TRUE(client.start());

    // Each entry pairs an epoch with its secret in the order the events came, so the comparisons
    // at the end cover epochs and order as well as bytes.
    std::vector<std::pair<Epoch, Bytes>> client_read, client_write, server_read, server_write;
    bool client_done = false;
    bool server_done = false;
    // Without a retry two rounds are enough: hello and server flight, then the client's Finished.
    // A retry adds one. The limit of 8 turns a stalled handshake into a failed assertion below
    // instead of an endless loop.
    for (int round = 0; round < 8 && !(client_done && server_done); ++round) {
      while (auto e = client.next_event()) {
        if (e->kind == HandshakeEvent::Kind::Send) {
          // Feeding the server here queues its answer, which the second loop then drains; the
          // client's side works the same way in the other direction.
          ASSERT_TRUE(server.feed(e->epoch, e->data)) << server.seen().failure;
        }
        if (e->kind == HandshakeEvent::Kind::ReadSecret) client_read.emplace_back(e->epoch, e->secret.secret);
        if (e->kind == HandshakeEvent::Kind::WriteSecret) client_write.emplace_back(e->epoch, e->secret.secret);
        if (e->kind == HandshakeEvent::Kind::Done) client_done = true;
      }
      while (auto e = server.next_event()) {
        if (e->kind == HandshakeEvent::Kind::Send) {
          auto fed = client.feed(e->epoch, e->data);
          ASSERT_TRUE(fed) << fed.error().text;
        }
        if (e->kind == HandshakeEvent::Kind::ReadSecret) server_read.emplace_back(e->epoch, e->secret.secret);
        if (e->kind == HandshakeEvent::Kind::WriteSecret) server_write.emplace_back(e->epoch, e->secret.secret);
        if (e->kind == HandshakeEvent::Kind::Done) server_done = true;
      }
    }
    ASSERT_TRUE(client_done && server_done);
    // The two lists are filled from different event kinds on different sides, so a side that mixed
    // up its directions would fail here even with the right secrets.
    EXPECT_EQ(client_write, server_read);
    EXPECT_EQ(server_write, client_read);
    EXPECT_EQ(server_write.size(), 2u);  // Handshake, Application
    // Read from the objects themselves, since the exporter secret is not among the secrets
    // collected from the events above.
    EXPECT_EQ(client.exporter_master_secret(), server.exporter_master_secret());
    EXPECT_TRUE(client.summary().ech_accepted);
    EXPECT_EQ(client.summary().alpn, "h3");
    EXPECT_EQ(client.summary().peer_quic_transport_parameters, testing::bytes_of("server parameters"));
    EXPECT_EQ(server.seen().client_quic_transport_parameters, testing::bytes_of("client parameters"));
    EXPECT_EQ(server.seen().inner_sni, options.inner_name);
    EXPECT_EQ(server.seen().outer_sni, options.public_name);
    EXPECT_EQ(server.seen().hello_retried, hello_retry);
  }
}

}  // namespace
}  // namespace vexo::engine::tls13
