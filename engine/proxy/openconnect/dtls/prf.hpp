#pragma once
// The DTLS key schedule: the PRFs (TLS 1.2 with SHA-256/SHA-384, TLS 1.0
// with MD5 and SHA-1), the PSK premaster, the master secret, the key block
// and its cut into the two directions' pieces, Finished data and the
// handshake transcript hash. Synchronous byte work on libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/proxy/openconnect/dtls_suites.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

inline constexpr std::size_t kMasterSecretSize = 48;
inline constexpr std::size_t kRandomSize = 32;
inline constexpr std::size_t kVerifyDataSize = 12;

using Random = std::array<std::uint8_t, kRandomSize>;

// Bytes that are wiped when they go (a move empties the source). The
// stream form shows the length only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const = default;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};
std::ostream& operator<<(std::ostream& out, const SecretBytes& secret);

// PRF(secret, label, seed_a || seed_b) into `out` (any length).
void dtls_prf(DtlsPrfKind kind, std::span<const std::uint8_t> secret, std::string_view label,
              std::span<const std::uint8_t> seed_a, std::span<const std::uint8_t> seed_b, std::span<std::uint8_t> out);

// The PSK suites' premaster: length, that many zeros, length, PSK.
// A longer PSK than 65535 bytes throws std::logic_error.
SecretBytes psk_premaster(std::span<const std::uint8_t> psk);

// PRF(premaster of `psk`, "master secret", client random || server random): 48 bytes.
SecretBytes psk_master_secret(DtlsPrfKind kind, std::span<const std::uint8_t> psk, const Random& client_random,
                              const Random& server_random);

enum class FinishedSide : std::uint8_t { Client, Server };

// PRF(master, "client finished"/"server finished", transcript hash): 12 bytes.
std::array<std::uint8_t, kVerifyDataSize> finished_verify_data(DtlsPrfKind kind,
                                                               std::span<const std::uint8_t> master_secret,
                                                               FinishedSide side,
                                                               std::span<const std::uint8_t> transcript_hash);

// PRF(master, "key expansion", server random || client random), as long as
// the suite's pieces need (key_block_size).
std::size_t key_block_size(const DtlsCipherSuite& suite);
SecretBytes derive_key_block(const DtlsCipherSuite& suite, std::span<const std::uint8_t> master_secret,
                             const Random& client_random, const Random& server_random);

// The key block cut in order: MAC keys (CBC only, 20 bytes), keys, IVs
// (4 bytes for GCM, 16 for CBC).
struct KeyBlockPieces {
  SecretBytes client_mac;
  SecretBytes server_mac;
  SecretBytes client_key;
  SecretBytes server_key;
  SecretBytes client_iv;
  SecretBytes server_iv;
};
KeyBlockPieces cut_key_block(const DtlsCipherSuite& suite, std::span<const std::uint8_t> key_block);

// The running hash of the handshake messages for Finished: SHA-256 or
// SHA-384, or for the TLS 1.0 PRF MD5 followed by SHA-1 (36 bytes).
class TranscriptHash {
 public:
  explicit TranscriptHash(DtlsPrfKind kind);
  TranscriptHash(const TranscriptHash& other);
  TranscriptHash& operator=(const TranscriptHash& other);
  TranscriptHash(TranscriptHash&&) noexcept;
  TranscriptHash& operator=(TranscriptHash&&) noexcept;
  ~TranscriptHash();

  void update(std::span<const std::uint8_t> bytes);
  // The digest so far; the hash goes on taking bytes afterwards.
  std::vector<std::uint8_t> digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine::proxy::openconnect::dtls
