#pragma once
// ML-DSA-65 (FIPS 204) signature verification: the REALITY client's
// post-quantum check of the server's handshake signature.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vexo::engine::crypto {

inline constexpr std::size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SignatureBytes = 3309;

enum class MlDsaVerifyError : std::uint8_t {
  MalformedKey,        // not 1952 bytes
  MalformedSignature,  // the signature does not decode (hint encoding, norm bound of z)
  WrongLength,         // not 3309 bytes
  Invalid,             // decodes, and does not verify
};

// ML-DSA.Verify(pk, M, sig, ctx) with a context of at most 255 bytes (the
// pure variant, no pre-hash).
std::expected<void, MlDsaVerifyError> mldsa65_verify(std::span<const std::uint8_t> public_key,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature,
                                                     std::span<const std::uint8_t> context = {});

}  // namespace vexo::engine::crypto
