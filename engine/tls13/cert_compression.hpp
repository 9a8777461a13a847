#pragma once
// Certificate compression (CompressedCertificate): the decoders of the
// three algorithms a hello can offer. The output is exactly the length the
// server announced, which the caller has capped, so a compressed bomb
// costs no more memory than a plain certificate of that size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::cert_compression {

inline constexpr std::uint16_t kZlib = 1;
inline constexpr std::uint16_t kBrotli = 2;
inline constexpr std::uint16_t kZstd = 3;

bool known(std::uint16_t algorithm);

// The `length` bytes `compressed` holds; none when it is broken, holds more
// or less, or `algorithm` is unknown.
std::optional<Bytes> decompress(std::uint16_t algorithm, std::span<const std::uint8_t> compressed, std::size_t length);

}  // namespace vexo::engine::tls13::cert_compression
