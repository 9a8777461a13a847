#pragma once
// HPKE (RFC 9180) in base mode for one KEM and KDF, DHKEM(X25519,
// HKDF-SHA256) with HKDF-SHA256, and the AEADs AES-128-GCM and
// ChaCha20-Poly1305, over libcrypto (OpenSSL 3.0 has no HPKE of its own).
// The sender sets up a context from the recipient's public key and seals
// messages in order; the recipient sets up the same context from its
// private key and the sender's `enc` and opens them in the same order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::crypto {

inline constexpr std::uint16_t kHpkeKemX25519HkdfSha256 = 0x0020;
inline constexpr std::uint16_t kHpkeKdfHkdfSha256 = 0x0001;

// The AEAD identifiers of the HPKE registry.
enum class HpkeAead : std::uint16_t { Aes128Gcm = 0x0001, Chacha20Poly1305 = 0x0003 };

// X25519 keys and the encapsulated key `enc` are 32 bytes each.
inline constexpr std::size_t kHpkeX25519Bytes = 32;
using HpkeX25519Key = std::array<std::uint8_t, kHpkeX25519Bytes>;

struct HpkeKeyPair {
  HpkeX25519Key private_key{};
  HpkeX25519Key public_key{};
};

// DeriveKeyPair(ikm) of the KEM: the same ikm gives the same pair. An ikm
// shorter than 32 bytes is refused (InvalidKeyLength).
CryptoResult<HpkeKeyPair> hpke_derive_key_pair(std::span<const std::uint8_t> ikm);
// A pair from the secure random source.
CryptoResult<HpkeKeyPair> hpke_generate_key_pair();

// What sender and recipient share after the set-up: the AEAD key, the base
// nonce, the exporter secret and the sequence number of the next message.
// The secrets are wiped when the context goes.
class HpkeContext {
 public:
  HpkeContext(HpkeContext&&) noexcept;
  HpkeContext& operator=(HpkeContext&&) noexcept;
  ~HpkeContext();

  HpkeAead aead() const { return aead_; }
  // The derived values, for tests and protocols that show them.
  std::span<const std::uint8_t> shared_secret() const { return shared_secret_; }
  std::span<const std::uint8_t> key() const { return key_; }
  std::span<const std::uint8_t> base_nonce() const { return base_nonce_; }
  std::span<const std::uint8_t> exporter_secret() const { return exporter_secret_; }
  std::uint64_t sequence() const { return sequence_; }

  // Export(exporter_context, L): up to 255 * 32 bytes, more is refused
  // (InvalidKeyLength).
  CryptoResult<std::vector<std::uint8_t>> export_secret(std::span<const std::uint8_t> exporter_context,
                                                        std::size_t length) const;

 protected:
  // The nonce of the current sequence number; MessageLimit once the
  // counter has no next value.
  CryptoResult<std::array<std::uint8_t, 12>> current_nonce() const;
  AeadKey& cipher() { return cipher_; }
  void advance() { ++sequence_; }

 private:
  HpkeContext(HpkeAead aead, std::vector<std::uint8_t> shared_secret, std::vector<std::uint8_t> key,
              std::vector<std::uint8_t> base_nonce, std::vector<std::uint8_t> exporter_secret, AeadKey cipher);

  HpkeAead aead_;
  std::vector<std::uint8_t> shared_secret_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> base_nonce_;
  std::vector<std::uint8_t> exporter_secret_;
  AeadKey cipher_;
  std::uint64_t sequence_ = 0;

  friend struct HpkeSetup;
};

class HpkeSenderContext : public HpkeContext {
 public:
  // Seal(aad, pt): the ciphertext with its 16-byte tag appended, under the
  // nonce of the next sequence number.
  CryptoResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> plaintext);

 private:
  explicit HpkeSenderContext(HpkeContext base) : HpkeContext(std::move(base)) {}
  friend struct HpkeSetup;
};

class HpkeRecipientContext : public HpkeContext {
 public:
  // Open(aad, ct): a tag that does not verify is a Decrypt error and leaves
  // the sequence number where it was, so the next message still opens.
  CryptoResult<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> ciphertext);

 private:
  explicit HpkeRecipientContext(HpkeContext base) : HpkeContext(std::move(base)) {}
  friend struct HpkeSetup;
};

struct HpkeSender {
  HpkeX25519Key enc{};
  HpkeSenderContext context;
};

// SetupBaseS(pkR, info) with a fresh ephemeral key. A public key that is
// not 32 bytes is InvalidKeyLength; one of small order (an all-zero
// shared secret) is InvalidKey.
CryptoResult<HpkeSender> hpke_setup_base_sender(HpkeAead aead, std::span<const std::uint8_t> recipient_public_key,
                                                std::span<const std::uint8_t> info);
// The same with the ephemeral pair given, for the published test vectors.
CryptoResult<HpkeSender> hpke_setup_base_sender(HpkeAead aead, std::span<const std::uint8_t> recipient_public_key,
                                                std::span<const std::uint8_t> info, const HpkeKeyPair& ephemeral);
// SetupBaseR(enc, skR, info), under the same refusals for `enc`.
CryptoResult<HpkeRecipientContext> hpke_setup_base_recipient(HpkeAead aead, std::span<const std::uint8_t> enc,
                                                             std::span<const std::uint8_t> recipient_private_key,
                                                             std::span<const std::uint8_t> info);

}  // namespace vexo::engine::crypto
