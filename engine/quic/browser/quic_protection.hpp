#pragma once
// QUIC packet and header protection on libcrypto (RFC 9001, section 5):
// the Initial secrets of version 1 and draft-29, the key, IV and header
// key of a traffic secret, the key update, one AEAD direction and one
// header cipher with their keys set once, and the Retry integrity tag.
// No ngtcp2 here: the session hands these objects to ngtcp2 as its native
// handles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::quic::browser {

using tls13::Bytes;
using tls13::CipherSuite;
using tls13::TlsResult;
using View = std::span<const std::uint8_t>;

// The TLS side of a QUIC version: its Initial salt, Retry key and labels.
enum class QuicTlsVariant : std::uint8_t { V1, Draft29 };
// Version 1 and drafts 33 and 34 take version 1's; drafts 29 to 32 the
// draft one; none for any other version.
std::optional<QuicTlsVariant> quic_tls_variant(std::uint32_t version);

inline constexpr std::size_t kQuicTagLength = 16;
inline constexpr std::size_t kHpSampleLength = 16;
inline constexpr std::size_t kHpMaskLength = 5;

struct InitialSecrets {
  Bytes client;
  Bytes server;
};
// The Initial secrets for the client's first destination connection id.
TlsResult<InitialSecrets> initial_secrets(QuicTlsVariant variant, View dcid);

// What one traffic secret gives a direction.
struct PacketKeys {
  Bytes key;
  Bytes iv;
  Bytes hp;
  ~PacketKeys();
};
TlsResult<PacketKeys> derive_packet_keys(CipherSuite suite, View secret);
// The next 1-RTT secret of a direction ("quic ku").
TlsResult<Bytes> next_packet_secret(CipherSuite suite, View secret);

// The AEAD nonce of a packet: the IV with the packet number XORed into
// its last bytes.
Bytes packet_nonce(View iv, std::uint64_t packet_number);

// One direction's AEAD, its key set once; every packet gives its nonce.
class PacketAead {
 public:
  static TlsResult<std::unique_ptr<PacketAead>> create(CipherSuite suite, View key, bool encrypt);
  PacketAead(const PacketAead&) = delete;
  PacketAead& operator=(const PacketAead&) = delete;

  // Writes the ciphertext and the tag (plaintext.size() + 16 bytes) to
  // `dest`, which may be where the plaintext is.
  bool seal(std::uint8_t* dest, View plaintext, View nonce, View aad) const;
  // Opens `ciphertext` (with its tag) into `dest` (ciphertext.size() - 16
  // bytes); false when it does not authenticate.
  bool open(std::uint8_t* dest, View ciphertext, View nonce, View aad) const;

 private:
  explicit PacketAead(crypto::AeadKey key) : key_(std::move(key)) {}
  // Sealing changes the key's cipher context, not what the key is.
  mutable crypto::AeadKey key_;
};

// Header protection: AES-ECB of the sample, or ChaCha20 keyed by it.
class HeaderCipher {
 public:
  static TlsResult<std::unique_ptr<HeaderCipher>> create(CipherSuite suite, View key);
  HeaderCipher(const HeaderCipher&) = delete;
  HeaderCipher& operator=(const HeaderCipher&) = delete;

  // The mask of a 16-byte sample (at least the 5 bytes used).
  bool mask(std::span<const std::uint8_t, kHpSampleLength> sample, std::span<std::uint8_t, kHpSampleLength> out) const;

 private:
  explicit HeaderCipher(crypto::HeaderMaskKey key) : key_(std::move(key)) {}
  // Masking changes the key's cipher context, not what the key is.
  mutable crypto::HeaderMaskKey key_;
};

// The published Retry integrity key and nonce of a variant.
View retry_key(QuicTlsVariant variant);
View retry_nonce(QuicTlsVariant variant);
// Whether a Retry is genuine: `header` is the packet up to the token,
// `payload` the token and the 16-byte tag; false for any version without
// a Retry key, and for a payload shorter than the tag.
bool is_valid_retry(std::uint32_t version, View original_dcid, View header, View payload);

}  // namespace vexo::engine::quic::browser
