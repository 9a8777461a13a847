#pragma once
// Authenticated encryption with a detached 16-byte tag: AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305 over libcrypto, XChaCha20-Poly1305
// over libsodium. A key is set up once (its key schedule kept in a cipher
// context); each call gives its own nonce, so a protocol that seals many
// chunks under one key pays for the schedule once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace vexo::crypto {

// What a crypto helper refuses: a key of the wrong length, a tag that does
// not verify, or a failure of the crypto library; the engine's HPKE adds a
// peer's public key that yields no shared secret and a context that has
// sealed or opened all the messages its nonces allow.
struct CryptoError {
  enum class Kind : std::uint8_t { InvalidKeyLength, Decrypt, Internal, InvalidKey, MessageLimit };
  Kind kind = Kind::Internal;
  std::string text;
};
template <class T>
using CryptoResult = std::expected<T, CryptoError>;

enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305, XChacha20Poly1305 };

inline constexpr std::size_t kAeadTagBytes = 16;
std::size_t aead_key_size(AeadAlgorithm algorithm);
// 12 bytes; 24 for XChaCha20-Poly1305.
std::size_t aead_nonce_size(AeadAlgorithm algorithm);

// One key of one algorithm. Calls change the cipher context it holds, so
// a key serves one thread at a time (one per connection direction).
class AeadKey {
 public:
  // Refuses a key that is not aead_key_size bytes ("invalid key length").
  static CryptoResult<AeadKey> make(AeadAlgorithm algorithm, std::span<const std::uint8_t> key);
  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  ~AeadKey();

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Seals `in` into `out` (in.size() bytes, the same memory or not
  // overlapping at all) and writes the tag. The nonce is
  // aead_nonce_size bytes.
  CryptoResult<void> seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> in, std::uint8_t* out,
                          std::span<std::uint8_t, kAeadTagBytes> tag);
  // Opens `in` into `out` under the same rules; a tag that does not verify
  // is a Decrypt error, and `out` then holds nothing to use.
  CryptoResult<void> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> in, std::uint8_t* out,
                          std::span<const std::uint8_t, kAeadTagBytes> tag);

 private:
  struct Impl;
  AeadKey(AeadAlgorithm algorithm, std::unique_ptr<Impl> impl);

  AeadAlgorithm algorithm_;
  std::unique_ptr<Impl> impl_;
};

// In place over `buffer` = payload followed by the 16-byte tag (at least
// 16 bytes): open decrypts the payload and checks the tag, seal encrypts
// the payload and writes the tag into the last 16 bytes.
CryptoResult<void> aead_open_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer);
CryptoResult<void> aead_seal_detached(AeadKey& key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer);

}  // namespace vexo::crypto
