// The handshake without I/O, against the server side of pq_test_support
// (our own primitives): the ClientHello's sizes and parts for both key
// kinds, every appearance and both AEADs, and the reply reader's refusals.
// The node oracle's tests check the same against an independent server.

#include "engine/proxy/vless/encryption/pq_handshake.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/proxy/vless/encryption/pq_test_support.hpp"

namespace vexo::engine::proxy::vless::encryption {
namespace {

using crypto::AeadAlgorithm;
using session::IoErrorKind;
using namespace test_support;

constexpr Appearance kAppearances[] = {Appearance::Native, Appearance::Xorpub, Appearance::Random};
constexpr AeadAlgorithm kAeads[] = {AeadAlgorithm::Aes256Gcm, AeadAlgorithm::Chacha20Poly1305};

// Makes a new generator on each call, so two handshakes started with the same seed draw the same
// bytes and can be compared.
HandshakeSettings seeded(std::uint64_t seed, AeadAlgorithm aead = AeadAlgorithm::Aes256Gcm) {
  return HandshakeSettings{.aead = aead, .random = seeded_random(seed)};
}

// Feeds the reply in pieces of at most `piece` bytes.
IoResult<void> feed_reply(ClientHandshake& client, const Bytes& reply, std::size_t piece = 1000) {
  std::size_t at = 0;
  // Returns success also when the reply runs out early, so a test that needs completion must check
  // done() itself.
  while (!client.done() && at < reply.size()) {
    // Capped by wanted() because feed refuses a longer piece. It is at least 1 here: wanted() is
    // above zero until the handshake is done or has failed, and a failure returns at once.
    const std::size_t n = std::min({piece, client.wanted(), reply.size() - at});
    if (auto fed = client.feed(std::span(reply).subspan(at, n)); !fed) return fed;
    at += n;
  }
  return {};
}

TEST(PqHandshake, ClientHelloSizes) {
  for (const KeyKind kind : {KeyKind::X25519, KeyKind::MlKem768}) {
    const ServerKey key = ServerKey::make(kind, 1);
    // Several seeds, because the padding length is random and the size formula has to hold for
    // whatever is drawn.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      auto client = ClientHandshake::start(encryption_for(key, Appearance::Native), seeded(seed));
      ASSERT_TRUE(client.has_value()) << client.error().message();
      const std::size_t p = client->padding_length();
      EXPECT_GE(p, 111u);
      EXPECT_LE(p, 1111u + 3333u);
      // 16 + 32 + 18 + 1232 + 18 + P + 16; the ML-KEM ciphertext is 1056 bytes longer than a key.
      const std::size_t extra = kind == KeyKind::X25519 ? 0 : 1056;
      EXPECT_EQ(client->client_hello().size(), 1332 + p + extra);
      EXPECT_EQ(client->relay_length(), kind == KeyKind::X25519 ? 32u : 1088u);
      // A started handshake is already waiting for the ServerHello, before anything is fed.
      EXPECT_EQ(client->wanted(), kServerHelloBytes);
    }
  }
}

TEST(PqHandshake, PaddingLengthRules) {
  // Each rule draws a 32-bit chance, and when the chance (mod 100) is under
  // its percentage a 64-bit length; the scripts give them big-endian.
  auto u32 = [](std::uint32_t v) {
    return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  };
  auto u64 = [&](std::uint64_t v) {
    Bytes out = u32(static_cast<std::uint32_t>(v >> 32));
    const Bytes low = u32(static_cast<std::uint32_t>(v));
    out.insert(out.end(), low.begin(), low.end());
    return out;
  };
  auto script = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // First case: 7 passes the 100 percent rule and length 0 gives 111; 50 is not under 50, so no
  // second length is drawn. Second: 1000 gives 1111, 149 mod 100 is 49 and passes, and 3333 is the
  // maximum. Third: 1001 mod 1001 and 3334 mod 3334 are both 0, leaving the two minimums.
  const std::vector<std::pair<Bytes, std::size_t>> cases{
      {script({u32(7), u64(0), u32(50)}), 111},  // rule 2 not chosen at 50
      {script({u32(0), u64(1000), u32(149), u64(3333)}), 1111 + 3333},
      {script({u32(99), u64(1001), u32(0), u64(3334)}), 111 + 0},  // lengths wrap by their range
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(draw_padding_length(scripted_random(bytes)), want);
}

TEST(PqHandshake, RttDoesNotChangeTheWire) {
  const ServerKey key = ServerKey::make(KeyKind::X25519, 2);
  VlessEncryption zero = encryption_for(key, Appearance::Xorpub);
  // The sole difference between the two configurations. With equal seeds, any use of it while
  // building the ClientHello would show up as different bytes.
  zero.zero_rtt = true;
  const VlessEncryption one = encryption_for(key, Appearance::Xorpub);
  auto a = ClientHandshake::start(zero, seeded(9));
  auto b = ClientHandshake::start(one, seeded(9));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->client_hello(), b->client_hello());
}

TEST(PqHandshake, XorpubMasksOnlyTheRelay) {
  for (const KeyKind kind : {KeyKind::X25519, KeyKind::MlKem768}) {
    SCOPED_TRACE(kind == KeyKind::X25519 ? "X25519" : "ML-KEM");
    const ServerKey key = ServerKey::make(kind, 3);
    auto native = ClientHandshake::start(encryption_for(key, Appearance::Native), seeded(4));
    auto xorpub = ClientHandshake::start(encryption_for(key, Appearance::Xorpub), seeded(4));
    ASSERT_TRUE(native && xorpub);
    const Bytes& plain = native->client_hello();
    const Bytes& masked = xorpub->client_hello();
    ASSERT_EQ(plain.size(), masked.size());
    // The relay sits right behind the 16-byte IV; its length depends on the key kind, so it is
    // taken from the handshake.
    const std::size_t relay_end = 16 + native->relay_length();
    // The same draws: the IV and the sealed parts agree, the relay differs
    // by the mask stream of the server key.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 16, masked.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(relay_end), plain.end(),
                           masked.begin() + static_cast<std::ptrdiff_t>(relay_end)));
    Bytes unmasked(masked.begin() + 16, masked.begin() + static_cast<std::ptrdiff_t>(relay_end));
    MaskIv iv{};
    std::copy_n(masked.begin(), 16, iv.begin());
    // Rebuilds the mask as a server would, from its public key and the IV found on the wire,
    // without the client's state.
    auto mask = MaskStream::make(key.public_key, iv);
    ASSERT_TRUE(mask);
    mask->apply(unmasked);
    EXPECT_TRUE(std::equal(unmasked.begin(), unmasked.end(), plain.begin() + 16));
    // Guards against a mask that does nothing: the check above would pass with an all-zero
    // keystream if the relay had been sent unmasked.
    EXPECT_FALSE(std::equal(unmasked.begin(), unmasked.end(), masked.begin() + 16));
  }
}

// The whole exchange with our own server, then records both ways.
TEST(PqHandshake, CompletesWithEveryKeyAppearanceAndAead) {
  // Raised before each handshake, so the 2 x 3 x 2 = 12 combinations run on seeds 11 to 22, with
  // different randomness and padding each time.
  std::uint64_t seed = 10;
  for (const KeyKind kind : {KeyKind::X25519, KeyKind::MlKem768}) {
    const ServerKey key = ServerKey::make(kind, 5);
    for (const Appearance appearance : kAppearances) {
      for (const AeadAlgorithm aead : kAeads) {
        SCOPED_TRACE(std::string(kind == KeyKind::X25519 ? "X25519 " : "ML-KEM ") + appearance_name(appearance) +
                     (aead == AeadAlgorithm::Aes256Gcm ? " AES" : " ChaCha"));
        auto client = ClientHandshake::start(encryption_for(key, appearance), seeded(++seed, aead));
        ASSERT_TRUE(client.has_value()) << client.error().message();
        // Plays the server: it opens the ClientHello with the server's key, and the reply is built
        // from what it found, so a wrong length, nonce or key order fails here.
        auto view = read_client_hello(key, appearance, aead, client->client_hello());
        ASSERT_TRUE(view.has_value()) << view.error();
        EXPECT_EQ(view->padding_length, client->padding_length());
        // The server's padding runs from 16 + 11 * 7 = 93 to 16 + 22 * 7 = 170, inside the
        // accepted range.
        auto reply = make_reply(*view, {.padding_length = 16 + seed * 7}, seeded_random(seed));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        // Pieces of 333 do not line up with the parts: the ServerHello's 1136 bytes take four
        // feeds, the last of 137, so the gathering of partial input is tested too.
        ASSERT_TRUE(feed_reply(*client, reply->bytes, 333).has_value());
        ASSERT_TRUE(client->done());
        // Checked before the set-up is taken: the wiping belongs to the ServerHello step and does
        // not wait for the caller.
        EXPECT_TRUE(client->secrets_wiped());
        const RecordSetup mine = client->take_record_setup();
        // Ticket, length and padding were opened under 1, 2 and 3, so the records start from 3.
        EXPECT_EQ(mine.s2c_nonce, nonce_of(3));
        EXPECT_EQ(mine.c2s_mask_iv.has_value(), appearance == Appearance::Random);

        // Each side builds its record keys from its own set-up, so a record that opens shows that
        // united key, contexts, nonces and masks agree. Both directions are tried because their
        // contexts differ.
        auto ours = client_records(mine);
        auto theirs = server_records(reply->setup);
        ASSERT_TRUE(ours && theirs);
        const Bytes up{'u', 'p'}, down{'d', 'o', 'w', 'n'};
        Bytes wire;
        ASSERT_TRUE(ours->c2s.seal(up, wire));
        ASSERT_TRUE(theirs->c2s.feed(wire));
        EXPECT_EQ(Bytes(theirs->c2s.plaintext().begin(), theirs->c2s.plaintext().end()), up);
        // Emptied so that the client is fed the server's record alone.
        wire.clear();
        ASSERT_TRUE(theirs->s2c.seal(down, wire));
        ASSERT_TRUE(ours->s2c.feed(wire));
        EXPECT_EQ(Bytes(ours->s2c.plaintext().begin(), ours->s2c.plaintext().end()), down);
      }
    }
  }
}

TEST(PqHandshake, RefusesBrokenReplies) {
  struct Broken {
    const char* what;
    ReplyOptions options;
    std::string error;
  };
  // `tamper` picks the damaged part in wire order, 0 for the ServerHello to 3 for the padding, and
  // the expected error names that part. The nonce cases show that a correctly sealed ServerHello
  // is still refused under a nonce other than kMaxNonce. The lengths 15 and 16641 lie one step
  // outside the accepted range and are caught when the length is read, before any padding is
  // needed.
  const std::vector<Broken> cases{
      {"ServerHello under nonce 5", {.server_hello_nonce = nonce_of(5)}, "ServerHello AEAD decrypt failed"},
      {"ServerHello under nonce 0", {.server_hello_nonce = Nonce{}}, "ServerHello AEAD decrypt failed"},
      {"ServerHello changed", {.tamper = 0}, "ServerHello AEAD decrypt failed"},
      {"ticket changed", {.tamper = 1}, "PeerAEAD decrypt failed at encryptedTicket (nonce=1)"},
      {"length changed", {.tamper = 2}, "PeerAEAD decrypt failed at encryptedLength (nonce=2)"},
      {"padding changed", {.tamper = 3}, "PeerAEAD decrypt failed at encryptedPadding (nonce=3)"},
      {"padding length 15", {.padding_length = 15}, "peer padding ct length out of range: 15"},
      {"padding length 16641", {.padding_length = 16641}, "peer padding ct length out of range: 16641"},
  };
  const ServerKey key = ServerKey::make(KeyKind::X25519, 6);
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handshake per case, since a failed one refuses further bytes.
    auto client = ClientHandshake::start(encryption_for(key, Appearance::Native), seeded(20));
    ASSERT_TRUE(client.has_value());
    auto view = read_client_hello(key, Appearance::Native, AeadAlgorithm::Aes256Gcm, client->client_hello());
    ASSERT_TRUE(view.has_value()) << view.error();
    auto reply = make_reply(*view, c.options, seeded_random(21));
    ASSERT_TRUE(reply.has_value());
    auto fed = feed_reply(*client, reply->bytes);
    ASSERT_FALSE(fed.has_value());
    // A bad reply is InvalidData, in contrast to InvalidInput for a server key that cannot be
    // used.
    EXPECT_EQ(fed.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(fed.error().message(), c.error);
    EXPECT_FALSE(client->done());
    // A reader that loops on wanted() therefore stops asking for bytes after a failure.
    EXPECT_EQ(client->wanted(), 0u);
    // Holds wherever the reply broke: a bad ServerHello wipes through the failure path, and later
    // parts come after the secrets are already gone.
    EXPECT_TRUE(client->secrets_wiped());
  }
  // The edges of the padding range are taken.
  for (const std::size_t l : {std::size_t{16}, std::size_t{16640}}) {
    auto client = ClientHandshake::start(encryption_for(key, Appearance::Native), seeded(22));
    auto view = read_client_hello(key, Appearance::Native, AeadAlgorithm::Aes256Gcm, client->client_hello());
    auto reply = make_reply(*view, {.padding_length = l}, seeded_random(23));
    // 16 is a padding part that is nothing but its tag; 16640 arrives in 17 pieces, 16 of 1000
    // bytes and one of 640.
    EXPECT_TRUE(feed_reply(*client, reply->bytes).has_value()) << l;
    EXPECT_TRUE(client->done()) << l;
  }
}

TEST(PqHandshake, RefusesServerKeysItCannotUse) {
  VlessEncryption bad_mlkem;
  // Coefficients of 0xfff are above the modulus: the key's check fails.
  bad_mlkem.keys = {Bytes(1184, 0xff)};
  VlessEncryption low_order;
  // Point zero has low order: the exchange yields all zeros whatever our secret is, and libcrypto
  // refuses that result.
  low_order.keys = {Bytes(32, 0)};
  // The two lengths lead start down its two branches, and both must fail before a ClientHello is
  // returned.
  for (const auto& [encryption, text] : {std::pair{bad_mlkem, "ML-KEM-768 EK deserialization failed"},
                                         std::pair{low_order, "vless-pq: X25519 exchange with the NFS key failed"}}) {
    auto client = ClientHandshake::start(encryption, seeded(1));
    ASSERT_FALSE(client.has_value()) << text;
    EXPECT_EQ(client.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(client.error().message(), text);
  }
}

TEST(PqHandshake, LogsSizesAndTheNonceButNoKey) {
  const ServerKey key = ServerKey::make(KeyKind::X25519, 7);
  // The handshake logs at debug level, so the limit is lifted before the first message is written.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  auto client = ClientHandshake::start(encryption_for(key, Appearance::Random), seeded(30));
  ASSERT_TRUE(client.has_value());
  auto view = read_client_hello(key, Appearance::Random, AeadAlgorithm::Aes256Gcm, client->client_hello());
  ASSERT_TRUE(view.has_value());
  auto reply = make_reply(*view, {}, seeded_random(31));
  ASSERT_TRUE(feed_reply(*client, reply->bytes).has_value());
  // Set back before the checks, so that an expectation that fails below does not leave the level
  // raised.
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains("vless-pq: ClientHello assembled"));
  EXPECT_TRUE(logs.contains("vless-pq: ServerHello decrypted, deriving united_key"));
  EXPECT_TRUE(logs.contains(
      "vless-pq: handshake complete, AEAD keys live (s2c starting nonce=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3])"));
  // Field values are searched as well as messages, because the sizes are logged as fields and a
  // key could slip out the same way.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(key.text()), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(key.text()), std::string::npos) << f.key;
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless::encryption
