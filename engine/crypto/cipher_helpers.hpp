#pragma once
// Small helpers that protocol and provider code share: AES-CFB, AES-CTR,
// a single AES block, AES-GCM with the tag appended, an AES-256-GCM key, the MD5 digest by
// which downloaded content is told apart, lower-case hex, random numbers
// and the millisecond count of a duration. The random helpers draw from
// OpenSSL's generator (a DRBG per thread), never from a plain PRNG.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

enum class CipherDirection : std::uint8_t { Encrypt, Decrypt };

// AES-CFB128 in place; a 16-, 24- or 32-byte key picks AES-128, -192 or
// -256 ("invalid key length" for any other). The IV is 16 bytes.
CryptoResult<void> aes_cfb(CipherDirection direction, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data);
CryptoResult<void> aes_cfb_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                                   std::span<std::uint8_t> data);

// One AES block in place (ECB, no padding), for the protocols that encrypt
// a single block by itself; the key lengths as for aes_cfb.
CryptoResult<void> aes_block(CipherDirection direction, std::span<const std::uint8_t> key,
                             std::span<std::uint8_t, 16> block);

// AES-CTR with a 128-bit big-endian counter starting at the IV: each
// apply XORs the next bytes of the keystream into its argument, where the
// last one stopped. The key lengths as for aes_cfb.
class AesCtrStream {
 public:
  static CryptoResult<AesCtrStream> make(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
  AesCtrStream(AesCtrStream&&) noexcept;
  AesCtrStream& operator=(AesCtrStream&&) noexcept;
  ~AesCtrStream();

  // CTR never fails on a context that was set up; the bytes stay as they
  // were only on a broken library.
  void apply(std::span<std::uint8_t> bytes);

 private:
  struct Impl;
  explicit AesCtrStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// AES-128-GCM for a 16-byte key, AES-256-GCM for a 32-byte one ("Illegal
// key size {length}" for any other); the nonce is 12 bytes. Open takes the
// ciphertext followed by its tag and answers the plaintext; seal answers
// the ciphertext followed by the tag.
CryptoResult<std::vector<std::uint8_t>> aes_gcm_open(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::optional<std::span<const std::uint8_t>> aad,
                                                     std::span<const std::uint8_t> sealed);
CryptoResult<std::vector<std::uint8_t>> aes_gcm_seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::optional<std::span<const std::uint8_t>> aad,
                                                     std::span<const std::uint8_t> plaintext);

// An AES-256-GCM key from exactly 32 bytes ("invalid key length" else).
CryptoResult<AeadKey> aes256_gcm_key(std::span<const std::uint8_t> bytes);

Md5Digest content_md5(std::span<const std::uint8_t> bytes);
inline Md5Digest content_md5(std::string_view bytes) {
  return content_md5(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Two lower-case digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// Uniform in [low, high); callers pass low < high.
std::uint64_t random_range_u64(std::uint64_t low, std::uint64_t high);
std::int32_t random_range_i32(std::int32_t low, std::int32_t high);
void fill_random(std::span<std::uint8_t> out);

// Whole milliseconds, rounded down; a negative duration counts as zero.
unsigned __int128 duration_as_millis(std::chrono::nanoseconds duration);

}  // namespace vexo::engine::crypto
