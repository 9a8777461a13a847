#pragma once
// One direction of an epoch-1 DTLS session: AES-GCM (explicit nonce of
// epoch and sequence after a 4-byte implicit IV) or AES-CBC with
// HMAC-SHA1 (a random IV per record, padding and MAC checked without an
// early exit). Sealing appends to a buffer; opening works in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/proxy/openconnect/dtls/prf.hpp"
#include "engine/proxy/openconnect/dtls_suites.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

inline constexpr std::size_t kGcmOverhead = 24;  // explicit nonce 8 + tag 16
inline constexpr std::size_t kCbcOverhead = 52;  // IV 16 + MAC 20 + padding up to 16
inline constexpr std::size_t kGcmImplicitIvSize = 4;
inline constexpr std::size_t kGcmExplicitNonceSize = 8;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kCbcIvSize = 16;
inline constexpr std::size_t kSha1MacSize = 20;

// What a record's protection binds besides its body.
struct RecordAad {
  std::uint8_t content_type = 0;
  std::uint16_t version = 0;
  std::uint16_t epoch = 0;
  std::uint64_t sequence = 0;  // 48 bits
};

// The 13 bytes: epoch||sequence (8), type, version (2), plaintext length (2).
std::array<std::uint8_t, 13> record_additional_data(const RecordAad& aad, std::size_t plaintext_length);

class RecordCipher {
 public:
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();

  DtlsCipherKind kind() const { return kind_; }
  // 24 for GCM, 52 for CBC (the most a body grows by).
  std::size_t overhead() const;
  // The body's exact size for a plaintext of `length` bytes.
  std::size_t sealed_size(std::size_t length) const;

  // Where the plaintext starts inside a sealed body: after GCM's explicit
  // nonce (8) or CBC's IV (16).
  std::size_t plaintext_offset() const;
  // Appends the sealed body to `out`; false when the library fails.
  bool seal(const RecordAad& aad, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Seals in place: `body` is sealed_size(plaintext_length) bytes with the
  // plaintext already at plaintext_offset(); the rest is written here.
  bool seal_in_place(const RecordAad& aad, std::span<std::uint8_t> body, std::size_t plaintext_length);
  // Opens `body` in place: the plaintext lies inside `body`. Nothing for a
  // bad record (short, bad tag, bad padding or MAC).
  std::optional<std::span<std::uint8_t>> open(const RecordAad& aad, std::span<std::uint8_t> body);

 private:
  friend RecordCipher new_record_cipher(DtlsCipherKind kind, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> gcm_iv, std::span<const std::uint8_t> mac_key);
  RecordCipher() = default;
  struct Contexts;
  DtlsCipherKind kind_ = DtlsCipherKind::Aes128Gcm;
  SecretBytes key_;
  SecretBytes iv_;       // GCM: the implicit IV
  SecretBytes mac_key_;  // CBC: the HMAC-SHA1 key
  std::unique_ptr<Contexts> contexts_;
};
// Shows the kind only.
std::ostream& operator<<(std::ostream& out, const RecordCipher& cipher);

// From the key-block pieces: GCM takes `gcm_iv` (exactly 4 bytes), CBC takes
// `mac_key` (any length); the key must be 16 or 32 bytes. Wrong lengths
// cannot come from the suite table: they throw std::logic_error, which
// ends the task.
RecordCipher new_record_cipher(DtlsCipherKind kind, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> gcm_iv, std::span<const std::uint8_t> mac_key);

// The client's write and read ciphers from a cut key block.
struct ClientCiphers {
  RecordCipher write;
  RecordCipher read;
};
ClientCiphers client_ciphers(const DtlsCipherSuite& suite, const KeyBlockPieces& pieces);

}  // namespace vexo::engine::proxy::openconnect::dtls
