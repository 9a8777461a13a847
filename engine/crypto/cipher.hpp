#pragma once
// Ciphers beside the AEADs, each keyed once: QUIC's header-protection
// mask, AES-CBC without padding and HMAC for records that MAC, then
// encrypt, and RC4 for the legacy streams that still ask for it. As with
// AeadKey, calls change the context a key holds, so a key serves one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::crypto {

// QUIC header protection: AES-128 or AES-256 of the sample (one ECB
// block), or the first ChaCha20 keystream bytes with the sample as block
// counter (4 bytes, little-endian) and nonce (12 bytes).
enum class HeaderMaskAlgorithm : std::uint8_t { Aes128, Aes256, Chacha20 };
inline constexpr std::size_t kHeaderSampleBytes = 16;

class HeaderMaskKey {
 public:
  // Refuses a key that is not 16 bytes for AES-128 or 32 for the others.
  static CryptoResult<HeaderMaskKey> make(HeaderMaskAlgorithm algorithm, std::span<const std::uint8_t> key);
  HeaderMaskKey(HeaderMaskKey&&) noexcept;
  HeaderMaskKey& operator=(HeaderMaskKey&&) noexcept;
  ~HeaderMaskKey();

  // The 16-byte mask of a sample; a protocol uses as many bytes as it needs.
  CryptoResult<void> mask(std::span<const std::uint8_t, kHeaderSampleBytes> sample,
                          std::span<std::uint8_t, kHeaderSampleBytes> out);

 private:
  struct Impl;
  explicit HeaderMaskKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// AES-CBC in place without padding: each call gives its 16-byte IV and
// whole blocks. A 16-, 24- or 32-byte key picks AES-128, -192 or -256.
class AesCbcKey {
 public:
  static CryptoResult<AesCbcKey> make(std::span<const std::uint8_t> key);
  AesCbcKey(AesCbcKey&&) noexcept;
  AesCbcKey& operator=(AesCbcKey&&) noexcept;
  ~AesCbcKey();

  // Both refuse data that is not a whole number of blocks.
  CryptoResult<void> encrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data);
  CryptoResult<void> decrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data);

 private:
  struct Impl;
  explicit AesCbcKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class HmacDigest : std::uint8_t { Sha1 };
std::size_t hmac_size(HmacDigest digest);

// An HMAC key of any length (empty too).
class HmacKey {
 public:
  static CryptoResult<HmacKey> make(HmacDigest digest, std::span<const std::uint8_t> key);
  HmacKey(HmacKey&&) noexcept;
  HmacKey& operator=(HmacKey&&) noexcept;
  ~HmacKey();

  HmacDigest digest() const { return digest_; }
  // The MAC of the parts one after the other, into `out` (hmac_size bytes).
  CryptoResult<void> sign(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);

 private:
  struct Impl;
  HmacKey(HmacDigest digest, std::unique_ptr<Impl> impl);
  HmacDigest digest_;
  std::unique_ptr<Impl> impl_;
};

// RC4 comes from OpenSSL's legacy provider; false when it did not load,
// and then Rc4Stream::make fails.
bool rc4_available();

// One direction of RC4 with a 16-byte key: each apply continues the
// keystream where the last one stopped.
class Rc4Stream {
 public:
  static CryptoResult<Rc4Stream> make(std::span<const std::uint8_t, 16> key);
  Rc4Stream(Rc4Stream&&) noexcept;
  Rc4Stream& operator=(Rc4Stream&&) noexcept;
  ~Rc4Stream();

  // `in` into `out` (the same memory or apart).
  CryptoResult<void> apply(std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  struct Impl;
  explicit Rc4Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::engine::crypto
