#include "engine/crypto/hpke.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
Bytes repeated(std::size_t size, std::uint8_t value) { return Bytes(size, value); }
Bytes cat(std::initializer_list<View> parts) {
  Bytes out;
  for (const View part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes u16(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
Bytes to_bytes(View view) { return {view.begin(), view.end()}; }

constexpr HpkeAead kSuites[] = {HpkeAead::Aes128Gcm, HpkeAead::Chacha20Poly1305};

// The derivation rebuilt on libsodium's X25519 and HMAC-SHA256, with
// nothing of libcrypto's, to check the library's steps against.
namespace independent {

Bytes hmac(View key, View data) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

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

Bytes labeled_extract(View suite, View salt, std::string_view label, View ikm) {
  return hmac(salt, cat({bytes_of("HPKE-v1"), suite, bytes_of(label), ikm}));
}

Bytes labeled_expand(View suite, View prk, std::string_view label, View info, std::size_t length) {
  return expand(prk, cat({u16(static_cast<std::uint16_t>(length)), bytes_of("HPKE-v1"), suite, bytes_of(label), info}),
                length);
}

const Bytes kKemSuite = cat({bytes_of("KEM"), u16(0x0020)});

struct Pair {
  Bytes private_key;
  Bytes public_key;
};

Pair derive_pair(View ikm) {
  const Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  Pair pair{labeled_expand(kKemSuite, prk, "sk", {}, 32), Bytes(32)};
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

struct Schedule {
  Bytes shared_secret, key, base_nonce, exporter_secret;
};

Schedule schedule(HpkeAead aead, const Pair& ephemeral, View recipient_public, View info) {
  Bytes dh(32);
  EXPECT_EQ(crypto_scalarmult(dh.data(), ephemeral.private_key.data(), recipient_public.data()), 0);
  const Bytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Schedule out;
  out.shared_secret =
      labeled_expand(kKemSuite, eae_prk, "shared_secret", cat({ephemeral.public_key, recipient_public}), 32);
  const Bytes suite = cat({bytes_of("HPKE"), u16(0x0020), u16(0x0001), u16(static_cast<std::uint16_t>(aead))});
  const Bytes mode{0x00};
  const Bytes context =
      cat({mode, labeled_extract(suite, {}, "psk_id_hash", {}), labeled_extract(suite, {}, "info_hash", info)});
  const Bytes secret = labeled_extract(suite, out.shared_secret, "secret", {});
  out.key = labeled_expand(suite, secret, "key", context, aead == HpkeAead::Aes128Gcm ? 16 : 32);
  out.base_nonce = labeled_expand(suite, secret, "base_nonce", context, 12);
  out.exporter_secret = labeled_expand(suite, secret, "exp", context, 32);
  return out;
}

Bytes exported(HpkeAead aead, View exporter_secret, View exporter_context, std::size_t length) {
  const Bytes suite = cat({bytes_of("HPKE"), u16(0x0020), u16(0x0001), u16(static_cast<std::uint16_t>(aead))});
  return labeled_expand(suite, exporter_secret, "sec", exporter_context, length);
}

}  // namespace independent

TEST(Hpke, IndependentHmacIsHkdf) {
  // RFC 5869's first case, so that the cross-check below stands on a
  // known HKDF.
  ASSERT_GE(sodium_init(), 0);
  const Bytes ikm = repeated(22, 0x0b);
  const Bytes salt{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  const Bytes info{0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  const Bytes okm = independent::expand(independent::hmac(salt, ikm), info, 42);
  std::string hex;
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
    auto sender = hpke_setup_base_sender(aead, recipient->public_key, info, *ephemeral);
    ASSERT_TRUE(sender) << sender.error().text;
    EXPECT_EQ(to_bytes(sender->enc), expect_e.public_key);
    const auto expect = independent::schedule(aead, expect_e, expect_r.public_key, info);
    auto& context = sender->context;
    EXPECT_EQ(to_bytes(context.shared_secret()), expect.shared_secret);
    EXPECT_EQ(to_bytes(context.key()), expect.key);
    EXPECT_EQ(to_bytes(context.base_nonce()), expect.base_nonce);
    EXPECT_EQ(to_bytes(context.exporter_secret()), expect.exporter_secret);

    auto check_key = AeadKey::make(
        aead == HpkeAead::Aes128Gcm ? AeadAlgorithm::Aes128Gcm : AeadAlgorithm::Chacha20Poly1305, expect.key);
    ASSERT_TRUE(check_key);
    const Bytes plaintext = bytes_of("Beauty is truth, truth beauty");
    for (std::uint8_t seq = 0; seq < 3; ++seq) {
      const Bytes aad = bytes_of("Count-" + std::to_string(seq));
      Bytes nonce = expect.base_nonce;
      nonce.back() ^= seq;
      Bytes expected_ct = plaintext;
      expected_ct.resize(plaintext.size() + kAeadTagBytes);
      ASSERT_TRUE(aead_seal_detached(*check_key, nonce, aad, expected_ct));
      auto ct = context.seal(aad, plaintext);
      ASSERT_TRUE(ct) << ct.error().text;
      EXPECT_EQ(*ct, expected_ct) << "sequence " << int(seq);
    }
    EXPECT_EQ(context.sequence(), 3u);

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
    auto other = hpke_setup_base_sender(aead, recipient->public_key, info);
    ASSERT_TRUE(other);
    EXPECT_NE(sender->enc, other->enc);
    auto opener = hpke_setup_base_recipient(aead, sender->enc, recipient->private_key, info);
    ASSERT_TRUE(opener) << opener.error().text;
    EXPECT_EQ(to_bytes(opener->key()), to_bytes(sender->context.key()));

    std::vector<Bytes> sealed;
    for (int i = 0; i < 4; ++i) {
      auto ct =
          sender->context.seal(bytes_of("aad" + std::to_string(i)), repeated(static_cast<std::size_t>(i * 7), 0x5a));
      ASSERT_TRUE(ct);
      sealed.push_back(*ct);
    }
    EXPECT_NE(sealed[2], sealed[3]) << "equal messages under one nonce";

    // Out of order, a flipped bit, another aad, no tag at all: refused,
    // and the message expected next still opens.
    Bytes flipped = sealed[0];
    flipped[0] ^= 1;
    const std::vector<std::pair<Bytes, Bytes>> bad{
        {bytes_of("aad1"), sealed[1]}, {bytes_of("aad0"), flipped}, {bytes_of("aad9"), sealed[0]}, {{}, {1, 2, 3}}};
    for (const auto& [aad, ct] : bad) {
      auto opened = opener->open(aad, ct);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, CryptoError::Kind::Decrypt);
    }
    for (int i = 0; i < 4; ++i) {
      auto opened = opener->open(bytes_of("aad" + std::to_string(i)), sealed[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(opened) << i << ": " << opened.error().text;
      EXPECT_EQ(*opened, repeated(static_cast<std::size_t>(i * 7), 0x5a));
    }
    EXPECT_EQ(opener->export_secret(bytes_of("ctx"), 48).value(),
              sender->context.export_secret(bytes_of("ctx"), 48).value());
    EXPECT_NE(opener->export_secret(bytes_of("ctx"), 32).value(), opener->export_secret(bytes_of("ctx2"), 32).value());
    auto too_long = opener->export_secret({}, 255 * 32 + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, CryptoError::Kind::InvalidKeyLength);

    // Another info is another context: the first message does not open.
    auto stranger = hpke_setup_base_recipient(aead, sender->enc, recipient->private_key, bytes_of("other info"));
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->open(bytes_of("aad0"), sealed[0]));
  }
}

TEST(Hpke, RefusesKeysOfTheWrongSizeOrOfSmallOrder) {
  auto recipient = hpke_generate_key_pair();
  ASSERT_TRUE(recipient);
  const Bytes zero = repeated(32, 0);
  // u = 1 is a point of order 4: the clamped scalar, a multiple of 8,
  // takes it to zero as it does u = 0.
  Bytes one = repeated(32, 0);
  one[0] = 1;
  struct Case {
    const char* name;
    Bytes key;
    CryptoError::Kind kind;
  };
  const Case cases[] = {{"short", repeated(31, 9), CryptoError::Kind::InvalidKeyLength},
                        {"long", repeated(33, 9), CryptoError::Kind::InvalidKeyLength},
                        {"zero", zero, CryptoError::Kind::InvalidKey},
                        {"one", one, CryptoError::Kind::InvalidKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = hpke_setup_base_sender(HpkeAead::Aes128Gcm, c.key, {});
    ASSERT_FALSE(sender);
    EXPECT_EQ(sender.error().kind, c.kind);
    auto opener = hpke_setup_base_recipient(HpkeAead::Aes128Gcm, c.key, recipient->private_key, {});
    ASSERT_FALSE(opener);
    EXPECT_EQ(opener.error().kind, c.kind);
  }
  auto short_private = hpke_setup_base_recipient(HpkeAead::Aes128Gcm, recipient->public_key, repeated(16, 1), {});
  ASSERT_FALSE(short_private);
  EXPECT_EQ(short_private.error().kind, CryptoError::Kind::InvalidKeyLength);
  auto short_ikm = hpke_derive_key_pair(repeated(31, 1));
  ASSERT_FALSE(short_ikm);
  EXPECT_EQ(short_ikm.error().kind, CryptoError::Kind::InvalidKeyLength);
}

}  // namespace
}  // namespace vexo::engine::crypto
