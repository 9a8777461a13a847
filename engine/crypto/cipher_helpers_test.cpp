/*
 * Checks the cipher helpers through small scenario functions that each boil a run down to a
 * string: "ok", an error's text, a hex value or a short note of what went wrong. A table pairs
 * those scenarios with the expected strings, so success and refusal are tested by the same
 * comparison. CFB and CTR are measured against libcrypto called directly, single blocks and MD5
 * against known answers, and GCM by sealing, opening and tampering. The random helpers have a test
 * of their own, since only their bounds and spread can be checked.
 */
#include "engine/crypto/cipher_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding/hex.hpp"

namespace vexo::engine::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Predictable bytes that count up from start and wrap past 255; filled(37, 100) runs from 100 to
// 136. Different starts keep keys and plaintexts distinct.
Bytes filled(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

constexpr std::array<std::uint8_t, 12> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::array<std::uint8_t, 16> kIv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Drops the value and keeps only success or the error text, so results of different types fit one
// table.
template <class T>
std::string outcome(const CryptoResult<T>& r) {
  return r ? "ok" : r.error().text;
}

// libcrypto's own one-shot encryption (AES-CFB, AES-CTR), the oracle of
// the helpers.
Bytes cfb_encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& plain) {
  Bytes out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), kIv.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string cfb_round_trip(const EVP_CIPHER* cipher, std::size_t key_len) {
  const Bytes key = filled(key_len, 3);
  const Bytes plain = filled(37, 100);  // two blocks and a partial one
  Bytes data = cfb_encrypt(cipher, key, plain);
  auto done = aes_cfb_decrypt(key, kIv, data);
  if (!done) return done.error().text;
  return data == plain ? "ok" : "wrong plaintext";
}

// Encryption against libcrypto's, then back through the decryption.
std::string cfb_encrypt_round_trip(const EVP_CIPHER* cipher, std::size_t key_len) {
  const Bytes key = filled(key_len, 11);
  const Bytes plain = filled(37, 40);
  Bytes data = plain;
  if (auto done = aes_cfb(CipherDirection::Encrypt, key, kIv, data); !done) return done.error().text;
  // Compared before decrypting, because a mistake shared by both directions would cancel out in
  // the round trip alone.
  if (data != cfb_encrypt(cipher, key, plain)) return "not libcrypto's ciphertext";
  if (auto done = aes_cfb(CipherDirection::Decrypt, key, kIv, data); !done) return done.error().text;
  return data == plain ? "ok" : "wrong plaintext";
}

// The stream in uneven pieces against libcrypto's one-shot AES-CTR: the
// keystream goes on across calls.
std::string ctr_in_pieces(const EVP_CIPHER* cipher, std::size_t key_len) {
  const Bytes key = filled(key_len, 21);
  const Bytes plain = filled(77, 3);
  auto stream = AesCtrStream::make(key, kIv);
  if (!stream) return stream.error().text;
  Bytes data = plain;
  const std::span<std::uint8_t> all(data);
  // The pieces are 5, 0, 40 and 32 bytes, 77 in all. The cuts at 5 and 45 both fall inside a
  // 16-byte block, so the stream must carry over unused keystream, and the empty piece must not
  // advance it.
  stream->apply(all.first(5));
  stream->apply(all.subspan(5, 0));
  stream->apply(all.subspan(5, 40));
  stream->apply(all.subspan(45));
  return data == cfb_encrypt(cipher, key, plain) ? "ok" : "not libcrypto's keystream";
}

// FIPS-197's examples (appendix C): the same plaintext block under 128-,
// 192- and 256-bit keys 00 01 02 ..., then decrypted back.
std::string fips197_block(std::size_t key_len) {
  Bytes block = encoding::hex_decode("00112233445566778899aabbccddeeff").value();
  const Bytes plain = block;
  // A view of the block's own storage, so both calls work in place on the same 16 bytes; the
  // vector must not be resized while it is in use.
  const auto span = std::span<std::uint8_t, 16>(block.data(), 16);
  if (auto done = aes_block(CipherDirection::Encrypt, filled(key_len, 0), span); !done) return done.error().text;
  const std::string sealed = encode_hex(block);
  if (auto done = aes_block(CipherDirection::Decrypt, filled(key_len, 0), span); !done) return done.error().text;
  // The ciphertext is returned only if decryption restored the block, so one expected string
  // covers both directions.
  return block == plain ? sealed : "decryption differs";
}

std::string gcm_round_trip(std::size_t key_len, bool tamper) {
  const Bytes key = filled(key_len, 1);
  const Bytes aad = {0xAA, 0xBB};
  const Bytes plain = filled(50, 7);
  auto sealed = aes_gcm_seal(key, kNonce, aad, plain);
  // The 24-byte case ends here, as sealing already refuses the key.
  if (!sealed) return sealed.error().text;
  if (sealed->size() != plain.size() + 16) return "no room for the tag";
  // The last byte belongs to the tag, so the ciphertext itself stays intact and only
  // authentication can notice the change.
  if (tamper) sealed->back() ^= 1;
  auto opened = aes_gcm_open(key, kNonce, aad, *sealed);
  // Only the Decrypt kind counts as "refused"; another error shows its text, so a tampering case
  // cannot pass for the wrong reason.
  if (!opened) return opened.error().kind == CryptoError::Kind::Decrypt ? "refused" : opened.error().text;
  return *opened == plain ? "ok" : "wrong plaintext";
}

std::string detached_empty_payload(AeadAlgorithm algorithm) {
  auto key = AeadKey::make(algorithm, filled(aead_key_size(algorithm), 5));
  if (!key) return key.error().text;
  // With no payload the buffer is exactly one 16-byte tag. It starts as zeros so that a seal that
  // wrote nothing can be told from a real tag, which is all zeros with a chance of only 1 in
  // 2^128.
  Bytes buffer(16, 0);
  if (auto sealed = aead_seal_detached(*key, kNonce, {}, buffer); !sealed) return sealed.error().text;
  if (buffer == Bytes(16, 0)) return "no tag written";
  if (auto opened = aead_open_detached(*key, kNonce, {}, buffer); !opened) return opened.error().text;
  buffer[3] ^= 1;
  return aead_open_detached(*key, kNonce, {}, buffer) ? "tampered tag accepted" : "ok";
}

// The scenario is stored as a function and runs inside the checking loop, where a mismatch is
// reported under its name.
struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

TEST(CipherHelpers, EdgeCases) {
  const std::vector<Case> cases = {
      {"AES-GCM refuses a 24-byte key", [] { return gcm_round_trip(24, false); }, "Illegal key size 24"},
      {"AES-128-GCM round trip", [] { return gcm_round_trip(16, false); }, "ok"},
      {"AES-256-GCM round trip", [] { return gcm_round_trip(32, false); }, "ok"},
      {"AES-GCM with a changed tag byte", [] { return gcm_round_trip(16, true); }, "refused"},
      {"AES-GCM open of less than a tag",
       [] { return outcome(aes_gcm_open(filled(16, 0), kNonce, std::nullopt, Bytes(15))); }, "decryption failed"},
      {"AES-CFB with AES-128", [] { return cfb_round_trip(EVP_aes_128_cfb128(), 16); }, "ok"},
      {"AES-CFB with AES-192", [] { return cfb_round_trip(EVP_aes_192_cfb128(), 24); }, "ok"},
      {"AES-CFB with AES-256", [] { return cfb_round_trip(EVP_aes_256_cfb128(), 32); }, "ok"},
      {"AES-CFB refuses a 20-byte key",
       [] {
         // 20 bytes lies between the valid lengths 16 and 24, so a helper that rounded the length
         // or took a minimum would be caught.
         Bytes data(5);
         return outcome(aes_cfb_decrypt(filled(20, 0), kIv, data));
       },
       "invalid key length"},
      {"AES-CFB encryption with AES-128", [] { return cfb_encrypt_round_trip(EVP_aes_128_cfb128(), 16); }, "ok"},
      {"AES-CFB encryption with AES-256", [] { return cfb_encrypt_round_trip(EVP_aes_256_cfb128(), 32); }, "ok"},
      {"AES-128 block", [] { return fips197_block(16); }, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192 block", [] { return fips197_block(24); }, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256 block", [] { return fips197_block(32); }, "8ea2b7ca516745bfeafc49904b496089"},
      {"AES-128-CTR in pieces", [] { return ctr_in_pieces(EVP_aes_128_ctr(), 16); }, "ok"},
      {"AES-256-CTR in pieces", [] { return ctr_in_pieces(EVP_aes_256_ctr(), 32); }, "ok"},
      {"AES-CTR refuses a 20-byte key", [] { return outcome(AesCtrStream::make(filled(20, 0), kIv)); },
       "invalid key length"},
      {"AES block refuses a 20-byte key",
       [] {
         std::array<std::uint8_t, 16> block{};
         return outcome(aes_block(CipherDirection::Encrypt, filled(20, 0), block));
       },
       "invalid key length"},
      {"AES-256-GCM key of 31 bytes", [] { return outcome(aes256_gcm_key(filled(31, 0))); }, "invalid key length"},
      {"AES-256-GCM key of 32 bytes", [] { return outcome(aes256_gcm_key(filled(32, 0))); }, "ok"},
      {"detached seal of an empty payload (AES-128-GCM)",
       [] { return detached_empty_payload(AeadAlgorithm::Aes128Gcm); }, "ok"},
      {"detached seal of an empty payload (ChaCha20-Poly1305)",
       [] { return detached_empty_payload(AeadAlgorithm::Chacha20Poly1305); }, "ok"},
      {"hex of 00 ab",
       [] {
         // The zero byte shows that leading zeros are kept, and 0xAB that the digits are lower
         // case.
         return encode_hex(Bytes{0x00, 0xAB});
       },
       "00ab"},
      {"MD5 of abc", [] { return encode_hex(content_md5("abc")); }, "900150983cd24fb0d6963f7d28e17f72"},
      {"1.9999 s in milliseconds",
       [] {
         // std::to_string has no overload for a 128-bit integer, hence the cast. The value sits
         // just under 2000 ms, so rounding to nearest would give 2000 and fail.
         return std::to_string(static_cast<std::uint64_t>(duration_as_millis(std::chrono::nanoseconds(1'999'900'000))));
       },
       "1999"},
      {"a negative duration",
       [] { return std::to_string(static_cast<std::uint64_t>(duration_as_millis(std::chrono::seconds(-3)))); }, "0"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(CipherHelpers, RandomRangesStayInBounds) {
  bool low_seen = false;
  bool high_seen = false;
  // Both ranges hold three values, so missing a given one in 2000 draws has a chance of
  // (2/3)^2000, which is negligible.
  for (int i = 0; i < 2000; ++i) {
    const auto u = random_range_u64(10, 13);
    ASSERT_GE(u, 10u);
    ASSERT_LT(u, 13u);
    const auto s = random_range_i32(-2, 1);
    ASSERT_GE(s, -2);
    ASSERT_LT(s, 1);
    // -2 and 0 are the smallest and largest values of [-2, 1); seeing both shows that the whole
    // range is reachable and not merely respected.
    low_seen |= s == -2;
    high_seen |= s == 0;
  }
  EXPECT_TRUE(low_seen && high_seen);
  // A range of one value at the very bottom of the type: the draw is x % 1 = 0, so the answer is
  // fixed and the widened arithmetic must bring back INT32_MIN exactly.
  EXPECT_EQ(random_range_i32(INT32_MIN, INT32_MIN + 1), INT32_MIN);
  Bytes a(32), b(32);
  fill_random(a);
  fill_random(b);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality would mean the
  // buffers were not filled with fresh bytes.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vexo::engine::crypto
