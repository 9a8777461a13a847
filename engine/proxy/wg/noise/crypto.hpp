#pragma once
// The primitives of WireGuard's Noise IKpsk2 handshake and data messages,
// and of AmneziaWG's header protection: X25519, BLAKE2s (plain, keyed, and
// under HMAC), the Noise KDF, ChaCha20-Poly1305 with one cipher context per
// key, XChaCha20-Poly1305 for cookies and the raw ChaCha20 keystream.
// OpenSSL 3 supplies all but the XChaCha20 ones, which libsodium does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::proxy::wg::noise {

using Key = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;

// Overwrites memory the compiler may not keep: for keys and key material.
void wipe(void* data, std::size_t size);

// A 32-byte secret wiped when it goes.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& key) : bytes(key) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes.data(), bytes.size()); }
};

// Compares in constant time (for MACs, tags and keys).
bool equal_ct(Bytes a, Bytes b);

// X25519 (RFC 7748). The secret is clamped by the function.
Key x25519_public_key(const Key& secret);
// False when the shared secret is all zero (a low-order peer point).
bool x25519(const Key& secret, const Key& peer_public, Key& shared);

// BLAKE2s-256 of the concatenated parts.
Key blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s (key of 1 to 32 bytes) with `out.size()` bytes of output
// (1 to 32) over the concatenated parts: WireGuard's MAC (16 bytes) and
// the cookie-reply nonce (24 bytes).
void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);
// HMAC over BLAKE2s-256 (block of 64 bytes).
Key hmac_blake2s(const Key& key, std::initializer_list<Bytes> parts);

// The Noise KDF of WireGuard: one, two or three 32-byte outputs from the
// chaining key and the input.
void kdf(const Key& chaining_key, Bytes input, std::span<Key> outputs);

// ChaCha20-Poly1305 (RFC 8439) under one key, with the nonce WireGuard
// uses: 4 zero bytes, then the 64-bit little-endian counter. The cipher
// contexts are made once; sealing and opening allocate nothing. One object
// is used by one thread at a time.
class AeadKey {
 public:
  explicit AeadKey(const Key& key);
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  ~AeadKey();

  // Encrypts `in` into `out` (same size; they may be the same bytes) and
  // writes the tag.
  void seal(std::uint64_t counter, Bytes aad, Bytes in, std::span<std::uint8_t> out,
            std::span<std::uint8_t, kTagSize> tag);
  // Decrypts `in` into `out` (same size; may be the same bytes); false on a
  // wrong tag, in which case `out` holds nothing to use.
  bool open(std::uint64_t counter, Bytes aad, Bytes in, std::span<std::uint8_t> out,
            std::span<const std::uint8_t, kTagSize> tag);

 private:
  crypto::AeadKey key_;
};

// One-off ChaCha20-Poly1305 with counter 0 for the handshake's fields:
// `out` is `in` followed by the tag (in.size() + 16 bytes).
void aead_seal_once(const Key& key, Bytes aad, Bytes in, std::span<std::uint8_t> out);
// `in` is ciphertext followed by its tag; `out` takes in.size() - 16 bytes.
bool aead_open_once(const Key& key, Bytes aad, Bytes in, std::span<std::uint8_t> out);

// XChaCha20-Poly1305 (libsodium) for cookie replies: `out` is the
// ciphertext followed by the tag.
void xaead_seal(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes aad, Bytes in,
                std::span<std::uint8_t> out);
bool xaead_open(const Key& key, std::span<const std::uint8_t, 24> nonce, Bytes aad, Bytes in,
                std::span<std::uint8_t> out);

// The raw ChaCha20 keystream (RFC 8439 layout: 96-bit nonce, block counter
// from 0) into `out`.
void chacha20_keystream(const Key& key, std::span<const std::uint8_t, 12> nonce, std::span<std::uint8_t> out);

// WireGuard's keys named after a peer's public key: HASH("mac1----" || key),
// under which MAC1 is made, and HASH("cookie--" || key), which seals cookies.
Key mac1_key(const Key& public_key);
Key cookie_key(const Key& public_key);

// Random bytes from the operating system's generator.
void system_random(std::span<std::uint8_t> out);

}  // namespace vexo::engine::proxy::wg::noise
