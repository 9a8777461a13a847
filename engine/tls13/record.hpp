#pragma once
// The TLS 1.3 record layer over a byte stream: record headers, plaintext
// records (the hello, early alerts, the compatibility ChangeCipherSpec) and
// AEAD-protected records, one RecordCipher per direction with the key and
// IV of its traffic secret and its sequence number. Sealing and opening
// write into the caller's buffer; nothing is allocated per record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/crypto/aead.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::record {

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

inline constexpr std::size_t kHeaderLength = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// Content, inner type and at most 255 bytes of padding and tag.
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Header {
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::uint16_t length = 0;
};
// The first kHeaderLength bytes of `bytes` (the caller has them).
Header read_header(std::span<const std::uint8_t> bytes);

// One plaintext record of `data` (at most kMaxPlaintext bytes).
void append_plaintext(std::uint8_t type, std::span<const std::uint8_t> data, Bytes& out);

class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Key and IV from the secret (HKDF-Expand-Label "key", "iv"), the
  // sequence number back to 0.
  TlsResult<void> install(const TrafficSecret& secret, bool encrypt);
  bool active() const { return active_; }

  // One record of `data` (at most kMaxPlaintext bytes) with inner type
  // `type` and no padding, appended to `out`.
  TlsResult<void> seal(std::uint8_t type, std::span<const std::uint8_t> data, Bytes& out);
  // Opens the record of `header` (as received) and `body`; its content is
  // appended to `out` and its inner type returned. A record that does not
  // authenticate fails with bad_record_mac, one too long with
  // record_overflow, one without a content type with unexpected_message.
  TlsResult<std::uint8_t> open(std::span<const std::uint8_t, kHeaderLength> header, std::span<const std::uint8_t> body,
                               Bytes& out);

 private:
  // The nonce of the next record.
  TlsResult<std::array<std::uint8_t, 12>> next_nonce();

  std::optional<crypto::AeadKey> key_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t sequence_ = 0;
  bool active_ = false;
};

}  // namespace vexo::engine::tls13::record
