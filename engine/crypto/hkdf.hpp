#pragma once
// HKDF (RFC 5869) over libcrypto's KDF, its two steps run apart: the key
// schedules that use it (TLS 1.3, HPKE) label their inputs between the
// extract and each expand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.hpp"

namespace vexo::engine::crypto {

// `digest` is libcrypto's name of the hash ("SHA256"). An empty salt is
// HashLen zero bytes; `length` is the hash's length.
CryptoResult<std::vector<std::uint8_t>> hkdf_extract(std::string_view digest, std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> input_key, std::size_t length);

// `length` bytes of output keying material from the pseudorandom key.
CryptoResult<std::vector<std::uint8_t>> hkdf_expand(std::string_view digest, std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> info, std::size_t length);

}  // namespace vexo::engine::crypto
