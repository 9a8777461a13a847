#pragma once
// The records of the VLESS encrypted stream, without I/O, one direction
// each: a header that looks like a TLS application-data record (17 03 03
// and the length L = plaintext + 16), then the AEAD ciphertext and tag with
// the unmasked header as associated data. The nonce counts up from the
// handshake; the record sealed under kMaxNonce is the last under its key,
// whose successor is derive(that record's unmasked header and ciphertext,
// united key). With the "random" appearance each header is XORed with the
// next 5 bytes of a mask stream.
//
// Both directions derive the next key from the unmasked record: a writer
// that took its masked bytes would part ways with any reader of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/proxy/vless/encryption/pq_crypto.hpp"

namespace vexo::engine::proxy::vless::encryption {

inline constexpr std::size_t kRecordHeaderBytes = 5;
inline constexpr std::size_t kMaxRecordPlaintext = 8192;
inline constexpr std::size_t kMinRecordLength = 17;
inline constexpr std::size_t kMaxRecordLength = 16640;
inline constexpr std::size_t kUnitedKeyBytes = 96;

using UnitedKey = Secret<kUnitedKeyBytes>;
using MaskIv = std::array<std::uint8_t, kMaskIvBytes>;

// What the handshake hands to the record stream.
struct RecordSetup {
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::Aes256Gcm;
  UnitedKey united_key;
  // The key contexts: the client's PFS public key (c2s) and the ServerHello
  // plaintext (s2c).
  Bytes c2s_context;
  Bytes s2c_context;
  // The s2c counter after the handshake; c2s starts at zero.
  Nonce s2c_nonce{};
  // "random": the mask IVs (the ClientHello's IV for c2s, the ticket for s2c).
  std::optional<MaskIv> c2s_mask_iv;
  std::optional<MaskIv> s2c_mask_iv;
};

// One direction's key, counter and mask.
class RecordDirection {
 public:
  // derive(`context`, united key), counting on from `nonce`; a mask stream
  // on `united_key` and `mask_iv` when one is given. `name` ("c2s", "s2c")
  // is for the logs.
  static IoResult<RecordDirection> make(const char* name, crypto::AeadAlgorithm aead,
                                        std::span<const std::uint8_t, kUnitedKeyBytes> united_key,
                                        std::span<const std::uint8_t> context, const Nonce& nonce,
                                        const std::optional<MaskIv>& mask_iv);

  const Nonce& nonce() const { return nonce_; }
  // For tests: the counter moved close to kMaxNonce.
  void set_nonce(const Nonce& nonce) { nonce_ = nonce; }
  std::uint64_t records() const { return records_; }

 protected:
  RecordDirection() = default;
  // After a record under nonce_: the next key when nonce_ is kMaxNonce.
  IoResult<void> rekey_if_due(std::span<const std::uint8_t> header, std::span<const std::uint8_t> ciphertext);

  const char* name_ = "";
  crypto::AeadAlgorithm aead_ = crypto::AeadAlgorithm::Aes256Gcm;
  std::optional<crypto::AeadKey> key_;
  Nonce nonce_{};
  UnitedKey united_key_;
  std::optional<MaskStream> mask_;
  std::uint64_t records_ = 0;
};

class RecordSealer final : public RecordDirection {
 public:
  explicit RecordSealer(RecordDirection direction) : RecordDirection(std::move(direction)) {}

  // Appends one record with the first min(size, 8192) bytes of `plain` to
  // `out` and answers how many it took (0 for none). Other "AEAD
  // encryption failed" when libcrypto fails.
  IoResult<std::size_t> seal(std::span<const std::uint8_t> plain, Bytes& out);
};

class RecordOpener final : public RecordDirection {
 public:
  explicit RecordOpener(RecordDirection direction) : RecordDirection(std::move(direction)) {}

  // Takes wire bytes until one record is open (its plaintext then waits in
  // plaintext()) or they are used up, and answers how many it took; nothing
  // while plaintext waits. InvalidData: "invalid TLS-mimic header: [0x.., 0x..,
  // 0x..]", "record length L out of range [17, 16640]", "AEAD decryption
  // failed (bad tag)"; after one, every call answers it again.
  IoResult<std::size_t> feed(std::span<const std::uint8_t> wire);
  std::span<const std::uint8_t> plaintext() const { return plaintext_; }
  void consume(std::size_t n) { plaintext_ = plaintext_.subspan(n); }
  // The error of an end of the stream now: none between records,
  // UnexpectedEof "EOF reading record header" or "EOF reading record body"
  // inside one.
  std::optional<IoError> end_error() const;

 private:
  IoResult<void> open_body();

  std::array<std::uint8_t, kRecordHeaderBytes> header_{};
  std::size_t header_held_ = 0;
  Bytes body_;
  std::size_t body_held_ = 0;
  bool in_body_ = false;
  std::span<const std::uint8_t> plaintext_;
  std::optional<IoError> broken_;
};

// The client's two directions of a set-up: c2s sealed, s2c opened.
struct ClientRecords {
  RecordSealer c2s;
  RecordOpener s2c;
};
IoResult<ClientRecords> client_records(const RecordSetup& setup);

// The server's (for tests and the test server): c2s opened, s2c sealed.
struct ServerRecords {
  RecordOpener c2s;
  RecordSealer s2c;
};
IoResult<ServerRecords> server_records(const RecordSetup& setup);

}  // namespace vexo::engine::proxy::vless::encryption
