#pragma once
// The TLS 1.3 key schedule on libcrypto: the three cipher suites with their
// hashes and AEADs, HKDF-Extract, HKDF-Expand-Label, Derive-Secret, the
// running transcript hash and the Finished MAC.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/crypto/aead.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

using View = std::span<const std::uint8_t>;

// The suite of a code point, none for any other (TLS 1.2 suites included).
std::optional<CipherSuite> tls13_suite(std::uint16_t code);
const EVP_MD* suite_digest(CipherSuite suite);
std::size_t suite_hash_length(CipherSuite suite);
crypto::AeadAlgorithm suite_aead(CipherSuite suite);
std::size_t suite_key_length(CipherSuite suite);
inline constexpr std::size_t kAeadIvLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;

// Wipes a secret before its memory goes.
void wipe(Bytes& secret);

TlsResult<Bytes> hkdf_extract(const EVP_MD* md, View salt, View input_key);
// HKDF-Expand(secret, HkdfLabel{length, "tls13 " + label, context}, length).
TlsResult<Bytes> hkdf_expand_label(const EVP_MD* md, View secret, std::string_view label, View context,
                                   std::size_t length);
// HKDF-Expand-Label(secret, label, transcript_hash, Hash.length).
TlsResult<Bytes> derive_secret(const EVP_MD* md, View secret, std::string_view label, View transcript_hash);
// Hash of no bytes, the context of the "derived" steps.
TlsResult<Bytes> empty_hash(const EVP_MD* md);
// HMAC(HKDF-Expand-Label(base_key, "finished", "", Hash.length), transcript_hash).
TlsResult<Bytes> finished_mac(const EVP_MD* md, View base_key, View transcript_hash);
// The next application traffic secret (KeyUpdate).
TlsResult<Bytes> next_traffic_secret(const EVP_MD* md, View secret);

// The running hash of the handshake messages.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  TlsResult<void> start(const EVP_MD* md);
  const EVP_MD* md() const { return md_; }
  TlsResult<void> add(View message);
  // The hash of what was added so far; adding goes on after it.
  TlsResult<Bytes> hash() const;

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_;
};

// An internal failure of libcrypto (never the peer's doing).
TlsError crypto_failure(std::string_view what);

}  // namespace vexo::engine::tls13
