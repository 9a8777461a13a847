/*
 * Checks HPKE base mode against three references: a key schedule rebuilt on libsodium, the
 * published RFC vectors, and a node oracle run as a separate program. The tests follow one path: a
 * key pair is derived or generated, sender setup yields enc and a context, recipient setup
 * rebuilds that context from enc and the private key, and both contexts then seal, open and
 * export. A context counts its messages and takes each nonce from that count, so messages must be
 * opened in the order they were sealed. The oracle tests queue all their requests before a single
 * run and find the answers by position; they skip when the oracle cannot run.
 */
#include "engine/crypto/hpke.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/crypto/aead.hpp"
#include "engine/crypto/hpke_oracle_test_support.hpp"

namespace vexo::engine::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A literal passed directly ends at its first zero byte; text that contains one needs a
// string_view with an explicit length, as the "tls ech" info below has.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
Bytes repeated(std::size_t size, std::uint8_t value) { return Bytes(size, value); }
// Concatenates by copying. The views may point at temporaries made inside the braced list, since
// those live until the full expression ends, after the copy is done.
Bytes cat(std::initializer_list<View> parts) {
  Bytes out;
  for (const View part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Big-endian, the byte order HPKE uses for its ids and lengths: 0x0020 becomes 00 20.
Bytes u16(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
// std::span has no operator==, so key views are copied into vectors before they are compared.
Bytes to_bytes(View view) { return {view.begin(), view.end()}; }

// The oracle tests compute answer positions from the index in this array, so requests must be
// queued in the same order.
constexpr HpkeAead kSuites[] = {HpkeAead::Aes128Gcm, HpkeAead::Chacha20Poly1305};

// The derivation rebuilt on libsodium's X25519 and HMAC-SHA256, with
// nothing of libcrypto's, to check the library's steps against.
namespace independent {

// The key may have any length, which is why the init/update/final form is used. An empty key,
// standing for an absent salt, gives the same result as the 32 zero bytes HKDF prescribes, because
// HMAC pads short keys with zeros.
Bytes hmac(View key, View data) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

// HKDF-Expand: each block is the HMAC of the previous block, info and a counter that starts at 1,
// with an empty block before the first. The one-byte counter limits the output to 255 blocks of 32
// bytes; the longest output asked for here is 100 bytes, cut from four blocks.
Bytes expand(View prk, View info, std::size_t length) {
  Bytes out;
  Bytes block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    const std::uint8_t counter[] = {i};
    block = hmac(prk, cat({block, info, counter}));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// The salt is the HMAC key and the labelled ikm is the data. The version string and suite id come
// ahead of the label, so the same input under another suite or label yields an unrelated value.
Bytes labeled_extract(View suite, View salt, std::string_view label, View ikm) {
  return hmac(salt, cat({bytes_of("HPKE-v1"), suite, bytes_of(label), ikm}));
}

// The wanted length is hashed in as two leading bytes, 00 20 for 32. A shorter output is therefore
// not a prefix of a longer one, and asking for too much and truncating would give wrong bytes.
Bytes labeled_expand(View suite, View prk, std::string_view label, View info, std::size_t length) {
  return expand(prk, cat({u16(static_cast<std::uint16_t>(length)), bytes_of("HPKE-v1"), suite, bytes_of(label), info}),
                length);
}

// The KEM's own suite id, five bytes: "KEM" and the KEM id. The key schedule uses a different,
// longer id, and mixing up the two changes every derived value.
const Bytes kKemSuite = cat({bytes_of("KEM"), u16(0x0020)});

struct Pair {
  Bytes private_key;
  Bytes public_key;
};

// The private key stays as the raw 32 bytes expanded, since crypto_scalarmult_base clamps a copy
// of its own. Clamping it here would break the byte comparison with the library's private key.
Pair derive_pair(View ikm) {
  const Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  Pair pair{labeled_expand(kKemSuite, prk, "sk", {}, 32), Bytes(32)};
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

// The intermediate values of one setup, kept apart so that a mismatch shows which step went wrong.
struct Schedule {
  Bytes shared_secret, key, base_nonce, exporter_secret;
};

// The sender's side of encapsulation followed by the base-mode key schedule. It returns a value,
// so it can only use EXPECT: gtest's ASSERT macros need a function returning void.
Schedule schedule(HpkeAead aead, const Pair& ephemeral, View recipient_public, View info) {
  Bytes dh(32);
  EXPECT_EQ(crypto_scalarmult(dh.data(), ephemeral.private_key.data(), recipient_public.data()), 0);
  const Bytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Schedule out;
  // The KEM context is enc followed by the recipient's public key, which ties the shared secret to
  // both keys and not just to the DH result. Swapping the two would change the secret.
  out.shared_secret = labeled_expand(kKemSuite, eae_prk, "shared_secret", cat({ephemeral.public_key, recipient_public}),
                                     32);
  // Ten bytes: "HPKE" and the KEM, KDF and AEAD ids. As the AEAD id is part of it, the two suites
  // get different keys even from one shared secret.
  const Bytes suite = cat({bytes_of("HPKE"), u16(0x0020), u16(0x0001), u16(static_cast<std::uint16_t>(aead))});
  // The base mode's number, as one byte at the head of the context.
  const Bytes mode{0x00};
  // 65 bytes: the mode and two 32-byte hashes. Base mode has no PSK, yet the hash of its empty id
  // still has to be present.
  const Bytes context = cat(
      {mode, labeled_extract(suite, {}, "psk_id_hash", {}), labeled_extract(suite, {}, "info_hash", info)});
  // The shared secret goes in as the salt, and the ikm is the empty PSK of base mode.
  const Bytes secret = labeled_extract(suite, out.shared_secret, "secret", {});
  // Only the key's length depends on the AEAD: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  // The 12-byte nonce and the 32-byte exporter secret suit both.
  out.key = labeled_expand(suite, secret, "key", context, aead == HpkeAead::Aes128Gcm ? 16 : 32);
  out.base_nonce = labeled_expand(suite, secret, "base_nonce", context, 12);
  out.exporter_secret = labeled_expand(suite, secret, "exp", context, 32);
  return out;
}

// Export depends on the exporter secret, the context and the length, but not on the sequence
// number, so a context may export before, between or after its messages.
Bytes exported(HpkeAead aead, View exporter_secret, View exporter_context, std::size_t length) {
  const Bytes suite = cat({bytes_of("HPKE"), u16(0x0020), u16(0x0001), u16(static_cast<std::uint16_t>(aead))});
  return labeled_expand(suite, exporter_secret, "sec", exporter_context, length);
}

}  // namespace independent

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so each test
// that needs it may call it again and run alone or in any order.
TEST(Hpke, IndependentHmacIsHkdf) {
  // RFC 5869's first case, so that the cross-check below stands on a
  // known HKDF.
  ASSERT_GE(sodium_init(), 0);
  const Bytes ikm = repeated(22, 0x0b);
  const Bytes salt{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  const Bytes info{0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  // 42 bytes need two blocks, so this covers both the chaining from block to block and the cut at
  // the end.
  const Bytes okm = independent::expand(independent::hmac(salt, ikm), info, 42);
  std::string hex;
  // The high nibble comes first. The std::string around it makes + join text; two bare chars would
  // be added as integers.
  for (const auto b : okm) hex += std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Key pair, shared secret, key, base nonce and exporter secret, the
// ciphertexts of the first sequence numbers and exported values, each
// against the same steps on libsodium's X25519 and HMAC-SHA256.
TEST(Hpke, DerivationMatchesAnIndependentX25519AndHkdf) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes ikm_e = repeated(32, 0x11);
  const Bytes ikm_r = repeated(32, 0x22);
  const Bytes info = bytes_of("Ode on a Grecian Urn");
  const auto expect_e = independent::derive_pair(ikm_e);
  const auto expect_r = independent::derive_pair(ikm_r);
  auto ephemeral = hpke_derive_key_pair(ikm_e);
  auto recipient = hpke_derive_key_pair(ikm_r);
  ASSERT_TRUE(ephemeral && recipient);
  EXPECT_EQ(to_bytes(ephemeral->private_key), expect_e.private_key);
  EXPECT_EQ(to_bytes(ephemeral->public_key), expect_e.public_key);
  EXPECT_EQ(to_bytes(recipient->public_key), expect_r.public_key);

  for (const HpkeAead aead : kSuites) {
    SCOPED_TRACE(static_cast<int>(aead));
    // Passing the ephemeral pair makes setup repeatable. Without that argument, each call would
    // produce its own enc and there would be nothing fixed to compare with.
    auto sender = hpke_setup_base_sender(aead, recipient->public_key, info, *ephemeral);
    ASSERT_TRUE(sender) << sender.error().text;
    EXPECT_EQ(to_bytes(sender->enc), expect_e.public_key);
    const auto expect = independent::schedule(aead, expect_e, expect_r.public_key, info);
    auto& context = sender->context;
    EXPECT_EQ(to_bytes(context.shared_secret()), expect.shared_secret);
    EXPECT_EQ(to_bytes(context.key()), expect.key);
    EXPECT_EQ(to_bytes(context.base_nonce()), expect.base_nonce);
    EXPECT_EQ(to_bytes(context.exporter_secret()), expect.exporter_secret);

    // Built from the independently derived key, so the expected ciphertexts do not depend on the
    // context's schedule. The cipher itself comes from aead.hpp; what the loop below checks is how
    // the context picks nonces, passes the aad and appends the tag.
    auto check_key = AeadKey::make(
        aead == HpkeAead::Aes128Gcm ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Chacha20Poly1305, expect.key);
    ASSERT_TRUE(check_key);
    const Bytes plaintext = bytes_of("Beauty is truth, truth beauty");
    for (std::uint8_t seq = 0; seq < 3; ++seq) {
      const Bytes aad = bytes_of("Count-" + std::to_string(seq));
      Bytes nonce = expect.base_nonce;
      // The nonce is the base nonce XORed with the sequence number, written big-endian and
      // right-aligned over 12 bytes. Numbers 0 to 2 reach just the last byte; sequence 0 leaves
      // the base nonce as it is.
      nonce.back() ^= seq;
      Bytes expected_ct = plaintext;
      // Sealing works in place, so the buffer holds the plaintext with room for the tag behind it.
      expected_ct.resize(plaintext.size() + kAeadTagBytes);
      ASSERT_TRUE(aead_seal_detached(*check_key, nonce, aad, expected_ct));
      auto ct = context.seal(aad, plaintext);
      ASSERT_TRUE(ct) << ct.error().text;
      EXPECT_EQ(*ct, expected_ct) << "sequence " << int(seq);
    }
    EXPECT_EQ(context.sequence(), 3u);

    // The empty context and the single zero byte must give different exports, and 100 bytes takes
    // the expansion past one hash block.
    for (const auto& [exporter_context, length] : std::vector<std::pair<Bytes, std::size_t>>{
             {{}, 32}, {{0x00}, 32}, {bytes_of("TestContext"), 32}, {bytes_of("long"), 100}}) {
      auto out = context.export_secret(exporter_context, length);
      ASSERT_TRUE(out) << out.error().text;
      EXPECT_EQ(*out, independent::exported(aead, expect.exporter_secret, exporter_context, length));
    }
  }
}

// A fresh sender each time; the recipient opens in order, exports the
// same values and refuses what was altered without losing its place.
TEST(Hpke, RecipientOpensWhatTheSenderSealedAndRefusesTampering) {
  auto recipient = hpke_generate_key_pair();
  ASSERT_TRUE(recipient);
  const Bytes info = bytes_of("shared info");
  for (const HpkeAead aead : kSuites) {
    SCOPED_TRACE(static_cast<int>(aead));
    auto sender = hpke_setup_base_sender(aead, recipient->public_key, info);
    ASSERT_TRUE(sender) << sender.error().text;
    // Same key and info as the first sender; a differing enc shows that a new ephemeral pair was
    // drawn.
    auto other = hpke_setup_base_sender(aead, recipient->public_key, info);
    ASSERT_TRUE(other);
    EXPECT_NE(sender->enc, other->enc);
    auto opener = hpke_setup_base_recipient(aead, sender->enc, recipient->private_key, info);
    ASSERT_TRUE(opener) << opener.error().text;
    EXPECT_EQ(to_bytes(opener->key()), to_bytes(sender->context.key()));

    std::vector<Bytes> sealed;
    for (int i = 0; i < 4; ++i) {
      // Plaintexts of 0, 7, 14 and 21 bytes, so the first ciphertext is nothing but a tag.
      auto ct = sender->context.seal(bytes_of("aad" + std::to_string(i)),
                                     repeated(static_cast<std::size_t>(i * 7), 0x5a));
      ASSERT_TRUE(ct);
      sealed.push_back(*ct);
    }
    EXPECT_NE(sealed[2], sealed[3]) << "equal messages under one nonce";

    // Out of order, a flipped bit, another aad, no tag at all: refused,
    // and the message expected next still opens.
    Bytes flipped = sealed[0];
    // As sealed[0] carries an empty plaintext, this bit lies in the tag.
    flipped[0] ^= 1;
    // sealed[1] comes with its own correct aad, so the nonce for sequence 0 is the one thing wrong
    // with it. The three-byte input is shorter than a tag and must be refused with the same error
    // kind.
    const std::vector<std::pair<Bytes, Bytes>> bad{
        {bytes_of("aad1"), sealed[1]}, {bytes_of("aad0"), flipped}, {bytes_of("aad9"), sealed[0]}, {{}, {1, 2, 3}}};
    for (const auto& [aad, ct] : bad) {
      auto opened = opener->open(aad, ct);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, CryptoError::Kind::Decrypt);
    }
    // Starts at message 0 after four refusals, which works only if a failed open leaves the
    // sequence number alone.
    for (int i = 0; i < 4; ++i) {
      auto opened = opener->open(bytes_of("aad" + std::to_string(i)), sealed[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(opened) << i << ": " << opened.error().text;
      EXPECT_EQ(*opened, repeated(static_cast<std::size_t>(i * 7), 0x5a));
    }
    EXPECT_EQ(opener->export_secret(bytes_of("ctx"), 48).value(),
              sender->context.export_secret(bytes_of("ctx"), 48).value());
    EXPECT_NE(opener->export_secret(bytes_of("ctx"), 32).value(), opener->export_secret(bytes_of("ctx2"), 32).value());
    // 8161 bytes, one more than HKDF-SHA256 can expand to. The request has to fail and not come
    // back shortened.
    auto too_long = opener->export_secret({}, 255 * 32 + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, CryptoError::Kind::InvalidKeyLength);

    // Another info is another context: the first message does not open.
    auto stranger = hpke_setup_base_recipient(aead, sender->enc, recipient->private_key, bytes_of("other info"));
    // Setup succeeds because base mode has no check at that point: a different info simply leads
    // to a different key and nonce, and the disagreement shows at the first open.
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->open(bytes_of("aad0"), sealed[0]));
  }
}

// Malformed hex marks the test as failed and yields empty bytes, so the caller runs on and needs
// no check of its own.
Bytes hex(std::string_view text) {
  auto bytes = encoding::hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// RFC 9180's base-mode vectors of the two suites ECH offers: Appendix
// A.1.1 (AES-128-GCM) and A.2.1 (ChaCha20-Poly1305), DHKEM(X25519,
// HKDF-SHA256) with HKDF-SHA256 both. Both key pairs come from their ikm,
// the sender runs on the derived ephemeral pair, and the recipient opens
// what was sealed.
TEST(Hpke, ReproducesTheRfcBaseModeVectors) {
  struct Export {
    std::string_view context, value;  // L = 32
  };
  // Values are kept as hex and decoded where they are compared. The table below fills the fields
  // by position, and eleven neighbouring fields share one type, so the compiler would not notice
  // two swapped entries.
  struct Vector {
    const char* name;
    HpkeAead aead;
    // pk_r may be left empty: the shared secret covers it (its KEM
    // context is enc || pkRm).
    std::string_view ikm_e, pk_e, sk_e, ikm_r, pk_r, sk_r;
    std::string_view shared_secret, key, base_nonce, exporter_secret;
    std::string_view ciphertext;  // sequence 0
    std::vector<Export> exports;
  };
  const std::string_view info = "4f6465206f6e2061204772656369616e2055726e";
  const std::string_view plaintext = "4265617574792069732074727574682c20747275746820626561757479";
  const std::string_view aad = "436f756e742d30";
  const Vector vectors[] = {
      {"A.1.1",
       HpkeAead::Aes128Gcm,
       "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
       "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
       "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
       "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
       "",
       "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
       "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc",
       "4531685d41d65f03dc48f6b8302c05b0",
       "56d890e5accaaf011cff4b7d",
       "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
       {{"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
        {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
        {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"}}},
      {"A.2.1",
       HpkeAead::Chacha20Poly1305,
       "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
       "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
       "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
       "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
       "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
       "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
       "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
       "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91",
       "5c4d98150661b848853b547f",
       "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
       "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
       {}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    auto ephemeral = hpke_derive_key_pair(hex(v.ikm_e));
    auto recipient = hpke_derive_key_pair(hex(v.ikm_r));
    ASSERT_TRUE(ephemeral && recipient);
    EXPECT_EQ(to_bytes(ephemeral->private_key), hex(v.sk_e));
    EXPECT_EQ(to_bytes(ephemeral->public_key), hex(v.pk_e));
    EXPECT_EQ(to_bytes(recipient->private_key), hex(v.sk_r));
    if (!v.pk_r.empty()) {
      EXPECT_EQ(to_bytes(recipient->public_key), hex(v.pk_r));
    }

    auto sender = hpke_setup_base_sender(v.aead, recipient->public_key, hex(info), *ephemeral);
    ASSERT_TRUE(sender) << sender.error().text;
    EXPECT_EQ(to_bytes(sender->enc), hex(v.pk_e));
    auto& context = sender->context;
    EXPECT_EQ(to_bytes(context.shared_secret()), hex(v.shared_secret));
    EXPECT_EQ(to_bytes(context.key()), hex(v.key));
    EXPECT_EQ(to_bytes(context.base_nonce()), hex(v.base_nonce));
    EXPECT_EQ(to_bytes(context.exporter_secret()), hex(v.exporter_secret));
    // This has to be the context's first seal, as the published ciphertext belongs to sequence 0.
    auto ct = context.seal(hex(aad), hex(plaintext));
    ASSERT_TRUE(ct) << ct.error().text;
    EXPECT_EQ(*ct, hex(v.ciphertext));
    for (const Export& e : v.exports) {
      auto out = context.export_secret(hex(e.context), 32);
      ASSERT_TRUE(out) << out.error().text;
      EXPECT_EQ(*out, hex(e.value)) << "exporter context '" << e.context << "'";
    }

    // The recipient sees just enc and its own private key, so the shared secret checked below
    // comes from the other side of the DH.
    auto opener = hpke_setup_base_recipient(v.aead, sender->enc, recipient->private_key, hex(info));
    ASSERT_TRUE(opener) << opener.error().text;
    EXPECT_EQ(to_bytes(opener->shared_secret()), hex(v.shared_secret));
    EXPECT_EQ(to_bytes(opener->exporter_secret()), hex(v.exporter_secret));
    // Opens the published ciphertext, not ct, so the recipient is checked without relying on seal.
    auto opened = opener->open(hex(aad), hex(v.ciphertext));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, hex(plaintext));
  }
}

TEST(Hpke, RefusesKeysOfTheWrongSizeOrOfSmallOrder) {
  auto recipient = hpke_generate_key_pair();
  ASSERT_TRUE(recipient);
  const Bytes zero = repeated(32, 0);
  // u = 1 is a point of order 4: the clamped scalar, a multiple of 8,
  // takes it to zero as it does u = 0.
  Bytes one = repeated(32, 0);
  // X25519 coordinates are little-endian, so setting the first byte gives u = 1.
  one[0] = 1;
  struct Case {
    const char* name;
    Bytes key;
    CryptoError::Kind kind;
  };
  // Wrong lengths and small-order points must be told apart by error kind. A small-order point
  // forces the DH result to zero whatever the private key is, so the secret would be known to
  // anyone.
  const Case cases[] = {{"short", repeated(31, 9), CryptoError::Kind::InvalidKeyLength},
                        {"long", repeated(33, 9), CryptoError::Kind::InvalidKeyLength},
                        {"zero", zero, CryptoError::Kind::InvalidKey},
                        {"one", one, CryptoError::Kind::InvalidKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad key stands first as the recipient's public key, then below as enc: both come from
    // the other party and need the same checks.
    auto sender = hpke_setup_base_sender(HpkeAead::Aes128Gcm, c.key, {});
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error().kind, c.kind);
    auto opener = hpke_setup_base_recipient(HpkeAead::Aes128Gcm, c.key, recipient->private_key, {});
    ASSERT_FALSE(opener);
    EXPECT_EQ(opener.error().kind, c.kind);
  }
  // The public key serves here merely as a well-formed enc, leaving the 16-byte private key as the
  // sole cause of refusal.
  auto short_private = hpke_setup_base_recipient(HpkeAead::Aes128Gcm, recipient->public_key, repeated(16, 1), {});
  ASSERT_FALSE(short_private);
  EXPECT_EQ(short_private.error().kind, CryptoError::Kind::InvalidKeyLength);
  // One byte below the 32 that a key pair needs as a minimum; longer ikm is accepted, as the
  // oracle test shows with 42 bytes.
  auto short_ikm = hpke_derive_key_pair(repeated(31, 1));
  ASSERT_FALSE(short_ikm);
  EXPECT_EQ(short_ikm.error().kind, CryptoError::Kind::InvalidKeyLength);
}

using test_support::HpkeOracleMessage;

// The messages each direction carries: empty and long plaintexts, empty and
// binary aads, so that lengths and framing are exercised as well as bytes.
std::vector<HpkeOracleMessage> oracle_plaintexts() {
  Bytes binary(256);
  // Each byte value from 0 to 255 appears once, zero and the high half included.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
  // The contents must stay the same from call to call: tests send one copy to the oracle and
  // compare its answers with another, by index.
  return {{bytes_of("Count-0"), bytes_of("Beauty is truth, truth beauty")},
          {{}, bytes_of("no aad")},
          {bytes_of("empty plaintext"), {}},
          {binary, repeated(1500, 0xc3)},
          {{0x00}, binary}};
}

// With the ephemeral pair derived from the same ikm, the oracle's enc and
// ciphertexts are ours byte for byte, under infos and aads other than the
// published vectors', and both derive the same key pairs (a longer ikm
// too).
TEST(Hpke, SealsAsTheOracleDoesOnTheSameEphemeralKey) {
  if (auto missing = test_support::hpke_oracle_unavailable()) GTEST_SKIP() << *missing;
  // The first entry is also the recipient's ikm below.
  const std::vector<Bytes> ikms{repeated(32, 0x01), bytes_of("input keying material longer than 32 bytes"),
                                repeated(32, 0xfe)};
  const Bytes ikm_e = repeated(32, 0x5e);
  // The explicit length 8 keeps the trailing zero byte, which a plain conversion from the literal
  // would drop.
  const Bytes info = bytes_of(std::string_view("tls ech\0", 8));
  const Bytes exporter_context = bytes_of("TestContext");
  auto recipient = hpke_derive_key_pair(ikms[0]);
  auto ephemeral = hpke_derive_key_pair(ikm_e);
  ASSERT_TRUE(recipient && ephemeral);

  std::vector<test_support::OracleRequest> requests;
  // The three derivations come first and one seal per suite follows, so suite s is answered at
  // ikms.size() + s, that is at 3 and 4.
  for (const Bytes& ikm : ikms) requests.push_back(test_support::hpke_oracle_derive(ikm));
  for (const HpkeAead aead : kSuites) {
    requests.push_back(test_support::hpke_oracle_seal(aead, recipient->public_key, info, ikm_e, exporter_context,
                                                      oracle_plaintexts()));
  }
  auto answers = test_support::run_hpke_oracle(requests);
  ASSERT_TRUE(answers) << answers.error();

  for (std::size_t i = 0; i < ikms.size(); ++i) {
    auto ours = hpke_derive_key_pair(ikms[i]);
    ASSERT_TRUE(ours);
    // An ASSERT, because the next lines index both values.
    ASSERT_EQ((*answers)[i].size(), 2u);
    EXPECT_EQ(to_bytes(ours->private_key), (*answers)[i][0]) << "ikm " << i;
    EXPECT_EQ(to_bytes(ours->public_key), (*answers)[i][1]) << "ikm " << i;
  }
  for (std::size_t s = 0; s < std::size(kSuites); ++s) {
    const HpkeAead aead = kSuites[s];
    SCOPED_TRACE(static_cast<int>(aead));
    auto theirs = test_support::hpke_oracle_context((*answers)[ikms.size() + s], true);
    ASSERT_TRUE(theirs) << theirs.error();
    // Uses the pair derived from the ikm_e that the oracle was given, which is what makes a
    // byte-for-byte comparison possible.
    auto sender = hpke_setup_base_sender(aead, recipient->public_key, info, *ephemeral);
    ASSERT_TRUE(sender) << sender.error().text;
    EXPECT_EQ(to_bytes(sender->enc), theirs->enc);
    EXPECT_EQ(to_bytes(sender->context.exporter_secret()), theirs->exporter_secret);
    EXPECT_EQ(sender->context.export_secret(exporter_context, 32).value(), theirs->exported);
    const auto plaintexts = oracle_plaintexts();
    ASSERT_EQ(theirs->messages.size(), plaintexts.size());
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      // One context seals the whole list in the oracle's order; skipping or reordering a message
      // would shift the nonces of those after it.
      auto ct = sender->context.seal(plaintexts[i].aad, plaintexts[i].data);
      ASSERT_TRUE(ct) << ct.error().text;
      EXPECT_EQ(*ct, theirs->messages[i]) << "message " << i;
    }
  }
}

// Each side on a fresh ephemeral pair of its own: the oracle opens what we
// sealed and we open what it sealed, every message in order, and both see
// the same exporter secret and export.
TEST(Hpke, TheOracleOpensWhatWeSealAndWeOpenWhatItSeals) {
  if (auto missing = test_support::hpke_oracle_unavailable()) GTEST_SKIP() << *missing;
  auto recipient = hpke_generate_key_pair();
  ASSERT_TRUE(recipient);
  const Bytes info = bytes_of("Ode on a Grecian Urn");
  const Bytes exporter_context{0x00};
  const auto plaintexts = oracle_plaintexts();

  // Keeps each sender alive until the oracle has answered, since its exporter secret and export
  // are compared only then.
  struct Ours {
    HpkeSender sender;
    std::vector<HpkeOracleMessage> sealed;
  };
  std::vector<Ours> ours;
  std::vector<test_support::OracleRequest> requests;
  for (const HpkeAead aead : kSuites) {
    auto sender = hpke_setup_base_sender(aead, recipient->public_key, info);
    ASSERT_TRUE(sender) << sender.error().text;
    std::vector<HpkeOracleMessage> sealed;
    for (const HpkeOracleMessage& m : plaintexts) {
      auto ct = sender->context.seal(m.aad, m.data);
      ASSERT_TRUE(ct) << ct.error().text;
      sealed.push_back({m.aad, *ct});
    }
    // Two requests per suite, open and then seal, so suite s finds its answers at 2 * s and 2 * s
    // + 1.
    requests.push_back(
        test_support::hpke_oracle_open(aead, recipient->private_key, sender->enc, info, exporter_context, sealed));
    requests.push_back(
        test_support::hpke_oracle_seal(aead, recipient->public_key, info, {}, exporter_context, plaintexts));
    // The moves come last because the open request above still reads sender->enc and sealed.
    ours.push_back({std::move(*sender), std::move(sealed)});
  }
  auto answers = test_support::run_hpke_oracle(requests);
  ASSERT_TRUE(answers) << answers.error();

  for (std::size_t s = 0; s < std::size(kSuites); ++s) {
    const HpkeAead aead = kSuites[s];
    SCOPED_TRACE(static_cast<int>(aead));
    auto& sender = ours[s].sender;
    // An open answer has no enc at its head, hence false; with true, the exporter secret would be
    // read as enc and the later values would shift by one.
    auto opened = test_support::hpke_oracle_context((*answers)[2 * s], false);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(to_bytes(sender.context.exporter_secret()), opened->exporter_secret);
    EXPECT_EQ(sender.context.export_secret(exporter_context, 32).value(), opened->exported);
    ASSERT_EQ(opened->messages.size(), plaintexts.size());
    for (std::size_t i = 0; i < plaintexts.size(); ++i) EXPECT_EQ(opened->messages[i], plaintexts[i].data) << i;

    auto theirs = test_support::hpke_oracle_context((*answers)[2 * s + 1], true);
    ASSERT_TRUE(theirs) << theirs.error();
    // Confirms that the oracle drew its own ephemeral pair, so the two directions are separate
    // contexts.
    EXPECT_NE(theirs->enc, to_bytes(sender.enc));
    auto opener = hpke_setup_base_recipient(aead, theirs->enc, recipient->private_key, info);
    ASSERT_TRUE(opener) << opener.error().text;
    EXPECT_EQ(to_bytes(opener->exporter_secret()), theirs->exporter_secret);
    EXPECT_EQ(opener->export_secret(exporter_context, 32).value(), theirs->exported);
    ASSERT_EQ(theirs->messages.size(), plaintexts.size());
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      // The opener's count begins at 0 and moves on with each message opened, so this loop has to
      // follow the order in which the oracle sealed.
      auto pt = opener->open(plaintexts[i].aad, theirs->messages[i]);
      ASSERT_TRUE(pt) << i << ": " << pt.error().text;
      EXPECT_EQ(*pt, plaintexts[i].data) << i;
    }
  }
}

}  // namespace
}  // namespace vexo::engine::crypto
