// Known answers: the AES-GCM test cases of McGrew and Viega's GCM
// submission to NIST (2, 4 and 16) and RFC 8439 2.8.2 for
// ChaCha20-Poly1305, sealed apart and opened in place; and ChaCha20-Poly1305
// of many lengths against libsodium's, which shares no code with it.
#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"

namespace vexo::crypto {
// Named: unity builds put the test files of this folder together.
namespace aead_test {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view text) { return encoding::hex_decode(text).value(); }
std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

constexpr std::string_view kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b39";
constexpr std::string_view kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr std::string_view kGcmNonce = "cafebabefacedbaddecaf888";

TEST(AeadKey, KnownAnswers) {
  struct Case {
    const char* name;
    AeadAlgorithm algorithm;
    std::string key;
    std::string nonce;
    std::string aad;
    Bytes plain;
    std::string sealed;  // ciphertext, then tag
  };
  const std::string_view sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Case cases[] = {
      {"gcm 2", AeadAlgorithm::Aes128Gcm, std::string(32, '0'), std::string(24, '0'), "", Bytes(16, 0),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"gcm 4", AeadAlgorithm::Aes128Gcm, "feffe9928665731c6d6a8f9467308308", std::string(kGcmNonce),
       std::string(kGcmAad), unhex(kGcmPlain),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d"
       "58e0915bc94fbc3221a5db94fae95ae7121a47"},
      {"gcm 16", AeadAlgorithm::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       std::string(kGcmNonce), std::string(kGcmAad), unhex(kGcmPlain),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
      {"rfc 8439", AeadAlgorithm::Chacha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", Bytes(sunscreen.begin(), sunscreen.end()),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
       "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
       "61161ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    auto key = AeadKey::make(c.algorithm, unhex(c.key));
    ASSERT_TRUE(key) << c.name;
    const Bytes nonce = unhex(c.nonce);
    const Bytes aad = unhex(c.aad);
    // Twice under one key: a message must not depend on the one before.
    for (int round = 0; round < 2; ++round) {
      Bytes sealed(c.plain.size() + kAeadTagBytes);
      ASSERT_TRUE(key->seal(nonce, aad, c.plain, sealed.data(),
                            std::span<std::uint8_t, kAeadTagBytes>(sealed.data() + c.plain.size(), kAeadTagBytes)))
          << c.name;
      EXPECT_EQ(hex(sealed), c.sealed) << c.name << " round " << round;
      ASSERT_TRUE(aead_open_detached(*key, nonce, aad, sealed)) << c.name;
      EXPECT_EQ(Bytes(sealed.begin(), sealed.end() - kAeadTagBytes), c.plain) << c.name;
    }
    // A flipped bit in the text or the tag, or other AAD, does not open.
    for (std::size_t at : {std::size_t{0}, c.sealed.size() / 2 - 1}) {
      Bytes broken = unhex(c.sealed);
      broken[at] ^= 0x01;
      auto opened = aead_open_detached(*key, nonce, aad, broken);
      ASSERT_FALSE(opened) << c.name << " byte " << at;
      EXPECT_EQ(opened.error().kind, CryptoError::Kind::Decrypt) << c.name;
    }
    Bytes other_aad = aad;
    other_aad.push_back(0);
    Bytes sealed = unhex(c.sealed);
    EXPECT_FALSE(aead_open_detached(*key, nonce, other_aad, sealed)) << c.name;
  }
}

// Short texts are sealed from OpenSSL's ChaCha20 and Poly1305, long ones by
// its AEAD: lengths on both sides of that line and of block and Poly1305
// boundaries, with and without AAD, one key for all (so that each kind of
// message finds the contexts the other left), both ways against libsodium.
TEST(AeadKey, ChachaPolyAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  Bytes raw_key(32);
  for (std::size_t i = 0; i < raw_key.size(); ++i) raw_key[i] = static_cast<std::uint8_t>(0x40 + i);
  auto key = AeadKey::make(AeadAlgorithm::Chacha20Poly1305, raw_key);
  ASSERT_TRUE(key);
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 1420, 1983, 1984, 1985, 2048, 5000};
  const std::size_t aad_lengths[] = {0, 1, 16, 45};
  std::uint64_t counter = 0;
  for (std::size_t n : lengths) {
    for (std::size_t aad_n : aad_lengths) {
      const std::string name = "length " + std::to_string(n) + " aad " + std::to_string(aad_n);
      Bytes plain(n), aad(aad_n), nonce(12);
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
      for (std::size_t i = 0; i < aad_n; ++i) aad[i] = static_cast<std::uint8_t>(i * 3 + 1);
      ++counter;
      for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));

      Bytes ours(n + kAeadTagBytes);
      ASSERT_TRUE(key->seal(nonce, aad, plain, ours.data(),
                            std::span<std::uint8_t, kAeadTagBytes>(ours.data() + n, kAeadTagBytes)))
          << name;
      Bytes theirs(n + kAeadTagBytes);
      unsigned long long sealed_n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &sealed_n, plain.data(), n, aad.data(), aad_n, nullptr,
                                                nonce.data(), raw_key.data());
      EXPECT_EQ(hex(ours), hex(theirs)) << name;

      Bytes in_place = theirs;
      ASSERT_TRUE(aead_open_detached(*key, nonce, aad, in_place)) << name;
      EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(n)), plain) << name;
      for (std::size_t at : {std::size_t{0}, n, n + kAeadTagBytes - 1}) {
        if (at >= theirs.size()) continue;
        Bytes broken = theirs;
        broken[at] ^= 0x80;
        EXPECT_FALSE(aead_open_detached(*key, nonce, aad, broken)) << name << " byte " << at;
      }
      Bytes wrong_nonce = nonce;
      wrong_nonce[0] ^= 1;
      Bytes copy = theirs;
      EXPECT_FALSE(aead_open_detached(*key, wrong_nonce, aad, copy)) << name;
    }
  }
}

}  // namespace aead_test
}  // namespace vexo::crypto
