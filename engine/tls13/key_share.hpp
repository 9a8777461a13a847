#pragma once
// The client's side of a key share: a fresh private key of one named group,
// its public share for the hello, and the shared secret from the server's
// share. Groups: x25519, secp256r1/384r1/521r1, ffdhe2048/3072 and
// X25519MLKEM768 (ML-KEM-768 encapsulation key, then an x25519 key; the
// server answers with the ciphertext, then its x25519 key; the secret is
// the ML-KEM secret, then the x25519 secret).

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual std::uint16_t group() const = 0;
  virtual const Bytes& public_key() const = 0;
  // A share of the wrong size or form fails with illegal_parameter.
  virtual TlsResult<Bytes> shared_secret(std::span<const std::uint8_t> peer_share) const = 0;
};
using KeySharePtr = std::unique_ptr<KeyShare>;

// Whether `group` is one we can make a share of.
bool supported_group(std::uint16_t group);

// x25519 with a given private key (the hello's x25519 share, whose private
// key REALITY also uses).
TlsResult<KeySharePtr> x25519_share(std::span<const std::uint8_t, 32> private_key);
// X25519MLKEM768 whose x25519 half is that same private key; the ML-KEM
// seeds come from `random`.
TlsResult<KeySharePtr> hybrid_share(std::span<const std::uint8_t, 32> x25519_private, const hello::RandomBytes& random);
// A fresh share of any supported group (the x25519 private key from
// `random`).
TlsResult<KeySharePtr> make_key_share(std::uint16_t group, const hello::RandomBytes& random);

// Random bytes from `random`, FailedToGetRandomBytes when it fails.
TlsResult<void> draw_random(const hello::RandomBytes& random, std::span<std::uint8_t> out);

}  // namespace vexo::engine::tls13
