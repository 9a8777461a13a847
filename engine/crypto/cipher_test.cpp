// Known answers from the standards: RFC 9001 Appendix A and FIPS-197 for
// header masks, RFC 8439 for ChaCha20's block, NIST SP 800-38A for
// AES-CBC, RFC 2202 for HMAC-SHA1 and RFC 6229 for RC4.
#include "engine/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"

namespace vexo::engine::crypto {
// Named: unity builds put the test files of this folder together.
namespace cipher_test {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view text) { return encoding::hex_decode(text).value(); }
std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

TEST(HeaderMaskKey, KnownMasks) {
  struct Case {
    const char* name;
    HeaderMaskAlgorithm algorithm;
    const char* key;
    const char* sample;
    const char* mask;
  };
  const Case cases[] = {
      // RFC 9001 A.2 and A.3: the client's and the server's Initial.
      {"client initial", HeaderMaskAlgorithm::Aes128, "9f50449e04a0e810283a1e9933adedd2",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server initial", HeaderMaskAlgorithm::Aes128, "c206b8d9b9f0f37644430b490eeaa314",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      // FIPS-197 C.1 and C.3: the mask is the whole encrypted block.
      {"aes-128 block", HeaderMaskAlgorithm::Aes128, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"aes-256 block", HeaderMaskAlgorithm::Aes256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // RFC 9001 A.5: the ChaCha20 short header packet.
      {"chacha20 packet", HeaderMaskAlgorithm::Chacha20,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4", "5e5cd55c41f69080575d7999c25a5bfb",
       "aefefe7d03"},
      // RFC 8439 2.3.2: counter 1 and its nonce give the block's first bytes.
      {"chacha20 block", HeaderMaskAlgorithm::Chacha20,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "01000000000000090000004a00000000",
       "10f1e7e4d13b5915500fdd1fa32071c4"},
  };
  for (const auto& c : cases) {
    auto key = HeaderMaskKey::make(c.algorithm, unhex(c.key));
    ASSERT_TRUE(key) << c.name;
    const Bytes sample = unhex(c.sample);
    const std::string expected = c.mask;
    // Twice: the second mask must not depend on the first.
    for (int round = 0; round < 2; ++round) {
      std::array<std::uint8_t, kHeaderSampleBytes> mask{};
      ASSERT_TRUE(key->mask(std::span<const std::uint8_t, 16>(sample.data(), 16), mask)) << c.name;
      EXPECT_EQ(hex(std::span(mask).first(expected.size() / 2)), expected) << c.name << " round " << round;
    }
  }
}

TEST(HeaderMaskKey, RefusesKeysOfTheWrongLength) {
  const std::pair<HeaderMaskAlgorithm, std::size_t> cases[] = {{HeaderMaskAlgorithm::Aes128, 32},
                                                               {HeaderMaskAlgorithm::Aes128, 15},
                                                               {HeaderMaskAlgorithm::Aes256, 16},
                                                               {HeaderMaskAlgorithm::Chacha20, 16},
                                                               {HeaderMaskAlgorithm::Chacha20, 0}};
  for (const auto& [algorithm, length] : cases) {
    auto key = HeaderMaskKey::make(algorithm, Bytes(length, 1));
    ASSERT_FALSE(key) << length;
    EXPECT_EQ(key.error().kind, CryptoError::Kind::InvalidKeyLength) << length;
  }
}

TEST(AesCbcKey, NistVectorsAndChaining) {
  struct Case {
    const char* name;
    const char* key;
    const char* cipher;  // of the two blocks below
  };
  // SP 800-38A F.2.1 and F.2.5.
  const Case cases[] = {
      {"aes-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"aes-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  for (const auto& c : cases) {
    auto key = AesCbcKey::make(unhex(c.key));
    ASSERT_TRUE(key) << c.name;
    Bytes data = plain;
    ASSERT_TRUE(key->encrypt(std::span<const std::uint8_t, 16>(iv.data(), 16), data)) << c.name;
    EXPECT_EQ(hex(data), c.cipher) << c.name;
    // Each call starts at its own IV: the second block alone, under the
    // first block's ciphertext, is the second ciphertext block.
    const Bytes first(data.begin(), data.begin() + 16);
    Bytes second(plain.begin() + 16, plain.end());
    ASSERT_TRUE(key->encrypt(std::span<const std::uint8_t, 16>(first.data(), 16), second)) << c.name;
    EXPECT_EQ(hex(second), std::string(c.cipher).substr(32)) << c.name;
    ASSERT_TRUE(key->decrypt(std::span<const std::uint8_t, 16>(iv.data(), 16), data)) << c.name;
    EXPECT_EQ(data, plain) << c.name;
  }
}

TEST(AesCbcKey, RefusesPartialBlocksAndOddKeys) {
  auto key = AesCbcKey::make(Bytes(16, 7));
  ASSERT_TRUE(key);
  const std::array<std::uint8_t, 16> iv{};
  for (std::size_t length : {1u, 15u, 17u, 33u}) {
    Bytes data(length, 3);
    EXPECT_FALSE(key->encrypt(iv, data)) << length;
    EXPECT_FALSE(key->decrypt(iv, data)) << length;
  }
  for (std::size_t length : {0u, 8u, 20u, 64u}) {
    auto odd = AesCbcKey::make(Bytes(length, 1));
    ASSERT_FALSE(odd) << length;
    EXPECT_EQ(odd.error().kind, CryptoError::Kind::InvalidKeyLength) << length;
  }
}

TEST(HmacKey, Rfc2202Sha1) {
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  struct Case {
    const char* name;
    Bytes key;
    Bytes first;  // signed as two parts, one after the other
    Bytes second;
    const char* mac;
  };
  const Case cases[] = {
      {"test 1", Bytes(20, 0x0b), text("Hi There"), {}, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"test 2", text("Jefe"), text("what do ya want "), text("for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"test 3", Bytes(20, 0xaa), Bytes(20, 0xdd), Bytes(30, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"empty key and text", {}, {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    auto key = HmacKey::make(HmacDigest::Sha1, c.key);
    ASSERT_TRUE(key) << c.name;
    // Twice under one key: each message starts afresh.
    for (int round = 0; round < 2; ++round) {
      std::array<std::uint8_t, 20> mac{};
      ASSERT_TRUE(key->sign({c.first, c.second}, mac)) << c.name;
      EXPECT_EQ(hex(mac), c.mac) << c.name << " round " << round;
    }
  }
  auto key = HmacKey::make(HmacDigest::Sha1, Bytes(20, 0x0b));
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 19> short_out{};
  EXPECT_FALSE(key->sign({text("Hi There")}, short_out));
}

TEST(Rc4Stream, Rfc6229KeystreamAcrossCalls) {
  if (!rc4_available()) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
  const Bytes key = unhex("0102030405060708090a0b0c0d0e0f10");
  auto stream = Rc4Stream::make(std::span<const std::uint8_t, 16>(key.data(), 16));
  ASSERT_TRUE(stream);
  // Bytes 0-31 in pieces of 5, 11 and 16, the last one in place.
  Bytes zeros(16, 0);
  Bytes out(32);
  ASSERT_TRUE(stream->apply(std::span(zeros).first(5), out.data()));
  ASSERT_TRUE(stream->apply(std::span(zeros).first(11), out.data() + 5));
  ASSERT_TRUE(stream->apply(zeros, zeros.data()));
  std::copy(zeros.begin(), zeros.end(), out.begin() + 16);
  EXPECT_EQ(hex(out), "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
  EXPECT_TRUE(stream->apply({}, out.data()));
}

}  // namespace cipher_test
}  // namespace vexo::engine::crypto
