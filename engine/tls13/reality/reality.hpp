#pragma once
// The REALITY client inside our TLS 1.3 client: the token sealed into the
// ClientHello's legacy session id (x25519 with the server's static key,
// HKDF, AES-256-GCM over the whole hello), the recognition of the server's
// temporary certificate (an Ed25519 certificate whose signature field holds
// an HMAC only a holder of the same key can make), the optional ML-DSA-65
// check of the handshake, and the refusal of a HelloRetryRequest.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::reality {

// A value behind its own lock: the handshake writes it, the verifier reads
// it, possibly from another task.
template <class T>
class Guarded {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

inline constexpr std::array<std::uint8_t, 3> kClientVersion{0x1a, 0x07, 0x0b};

struct RealityConfig {
  std::array<std::uint8_t, 32> server_public_key{};
  Bytes short_id;  // at most 8 bytes
  std::array<std::uint8_t, 3> client_version = kClientVersion;
  Guarded<std::array<std::uint8_t, 32>> auth_key_slot;
  std::optional<Bytes> mldsa65_verify_key;
  Guarded<Bytes> server_hello_raw;
  Guarded<Bytes> client_hello_raw;

  // "Reality short_id must be at most 8 bytes" over 8.
  static std::expected<std::shared_ptr<RealityConfig>, std::string> create(
      std::span<const std::uint8_t, 32> server_public_key, std::span<const std::uint8_t> short_id);
};
using RealityConfigPtr = std::shared_ptr<RealityConfig>;

using Clock = std::function<std::optional<std::chrono::system_clock::time_point>()>;

// The 32-byte session id for a hello (`hello_message`: the ClientHello
// handshake message with 32 zero bytes as its session id) from the
// connection's x25519 key; fills the config's auth key slot.
TlsResult<std::array<std::uint8_t, 32>> reality_session_id(RealityConfig& config,
                                                           std::span<const std::uint8_t, 32> client_random,
                                                           std::span<const std::uint8_t> hello_message,
                                                           std::span<const std::uint8_t, 32> x25519_private,
                                                           const Clock& now);

// The Ed25519 public key inside a DER certificate: after an Ed25519
// algorithm identifier, a 33-byte BIT STRING within the next 16 bytes.
std::optional<std::array<std::uint8_t, 32>> certificate_ed25519_key(std::span<const std::uint8_t> der);

std::array<std::uint8_t, 64> reality_cert_hmac(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> data);

// The certificate check of a REALITY connection: the server's HMAC
// certificate is accepted without a chain (and, with a verify key, only
// after the ML-DSA-65 check); anything else goes to `inner`, the ordinary
// check for the server name, unless the post-quantum check is on.
class RealityServerCertVerifier final : public CertificateVerifier {
 public:
  RealityServerCertVerifier(CertificateVerifierPtr inner, RealityConfigPtr config);

  TlsResult<void> verify_chain(const std::vector<Bytes>& chain, const std::string& server_name) const override;
  TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) const override;

  // REALITY servers sign with their Ed25519 certificate whatever the
  // browser hello offered.
  bool accepts_unoffered_scheme(std::uint16_t scheme) const override {
    return scheme == 0x0807 && accepted_as_reality();
  }

  // Whether the last certificate checked came from a REALITY server (and
  // not from an ordinary site the inner check accepted).
  bool accepted_as_reality() const { return reality_.load(std::memory_order_acquire); }

 private:
  TlsResult<void> post_quantum_check(std::span<const std::uint8_t> leaf,
                                     std::span<const std::uint8_t, 32> auth_key) const;

  CertificateVerifierPtr inner_;
  RealityConfigPtr config_;
  mutable std::atomic<bool> reality_{false};
};

// The refusal of a HelloRetryRequest asking for `group` (none: only a
// cookie): REALITY cannot complete through one.
TlsError hello_retry_refusal(std::optional<std::uint16_t> group);

// Makes `client` a REALITY handshake with `config`: its session id, the
// hello captures, the HelloRetryRequest refusal and the verifier (over
// `inner`). Answers the verifier, which tells afterwards how the server was
// accepted.
std::shared_ptr<const RealityServerCertVerifier> install_reality(ClientConfig& client, RealityConfigPtr config,
                                                                 CertificateVerifierPtr inner, Clock now = {});

}  // namespace vexo::engine::tls13::reality
