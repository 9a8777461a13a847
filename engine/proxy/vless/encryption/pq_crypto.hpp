#pragma once
// The primitives of the VLESS post-quantum layer, over engine/crypto and
// libcrypto: the key derivation (BLAKE3's derive_key with the context taken
// byte for byte), the AEAD chosen by the processor's AES support, the
// 12-byte big-endian nonce counter, the AES-256-CTR mask stream, X25519,
// and buffers for secrets that wipe themselves whenever they go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher_helpers.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::vless::encryption {

using Bytes = std::vector<std::uint8_t>;
using session::IoError;
using session::IoResult;

// Fills its argument with random bytes. Tests give a seeded one.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// OpenSSL's generator.
void secure_random(std::span<std::uint8_t> out);

// OPENSSL_cleanse: not optimised away.
void wipe(std::span<std::uint8_t> bytes);

// N secret bytes, wiped when they go (a move wipes the source).
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~Secret() { wipe(); }

  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  void wipe() { encryption::wipe(bytes_); }
  bool is_zero() const {
    std::uint8_t any = 0;
    for (std::uint8_t b : bytes_) any |= b;
    return any == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

inline constexpr std::size_t kKeyBytes = 32;
using Key = Secret<kKeyBytes>;

// BLAKE3 derive_key: `context` is the context string (any bytes),
// `material` the key material; 32 bytes out.
void derive(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
            std::span<std::uint8_t, kKeyBytes> out);

inline constexpr std::size_t kNonceBytes = 12;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
inline constexpr Nonce kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Adds one to the big-endian number.
void increment_nonce(Nonce& nonce);
// The nonce whose value is `value`.
Nonce nonce_of(std::uint64_t value);
// "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3]"
std::string nonce_display(const Nonce& nonce);

// Whether the processor has the AES instructions (cpuid on x86, the
// hardware capabilities on ARM); AES-256-GCM then, else ChaCha20-Poly1305.
bool cpu_has_aes();
crypto::AeadAlgorithm default_aead();

// An AEAD key of `algorithm` from 32 derived bytes. Other "AEAD set-up
// failed" when libcrypto fails.
IoResult<crypto::AeadKey> aead_key(crypto::AeadAlgorithm algorithm, std::span<const std::uint8_t, kKeyBytes> key);
// The same from derive(context, material).
IoResult<crypto::AeadKey> derived_aead_key(crypto::AeadAlgorithm algorithm, std::span<const std::uint8_t> context,
                                           std::span<const std::uint8_t> material);

inline constexpr std::size_t kMaskIvBytes = 16;

// AES-256-CTR (128-bit big-endian counter from the IV) under
// derive("VLESS", material); each apply XORs the next bytes of the
// keystream into its argument.
class MaskStream {
 public:
  static IoResult<MaskStream> make(std::span<const std::uint8_t> material,
                                   std::span<const std::uint8_t, kMaskIvBytes> iv);

  void apply(std::span<std::uint8_t> bytes) { stream_.apply(bytes); }

 private:
  explicit MaskStream(crypto::AesCtrStream stream) : stream_(std::move(stream)) {}
  crypto::AesCtrStream stream_;
};

inline constexpr std::size_t kX25519Bytes = 32;
using X25519Public = std::array<std::uint8_t, kX25519Bytes>;

struct X25519Keys {
  Secret<kX25519Bytes> secret;
  X25519Public public_key{};
};

// A key pair from 32 random bytes (clamped by libcrypto); false when
// libcrypto fails.
bool x25519_keys(const RandomSource& random, X25519Keys& out);
// The shared secret; false for a result of all zeros (a low-order point)
// or a failure of libcrypto, `out` then wiped.
bool x25519_shared(std::span<const std::uint8_t, kX25519Bytes> secret,
                   std::span<const std::uint8_t, kX25519Bytes> peer_public, std::span<std::uint8_t, kX25519Bytes> out);

}  // namespace vexo::engine::proxy::vless::encryption
