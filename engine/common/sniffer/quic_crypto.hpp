#pragma once
// The pieces of the QUIC-TLS key schedule and packet protection that reading
// a client Initial needs, on libcrypto. Failures of libcrypto itself (out of
// memory) and wrong sizes give nullopt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/sniffer/byte_cursor.hpp"

namespace vexo::engine::sniffer {

using Sha256Digest = std::array<std::uint8_t, 32>;
using AesBlock = std::array<std::uint8_t, 16>;

// HKDF-Extract with SHA-256: HMAC-SHA256 keyed by `key` (the salt) over the
// concatenation of `slices`.
std::optional<Sha256Digest> hkdf_extract_sha256(ByteView key, std::span<const ByteView> slices);

// TLS 1.3 HKDF-Expand-Label with an empty context and one output block:
// `length` (at most 32) bytes.
std::optional<std::vector<std::uint8_t>> hkdf_expand_label(ByteView secret, std::string_view label, std::size_t length);

// AES-128 of one block (header protection mask). `key` is 16 bytes.
std::optional<AesBlock> aes128_encrypt_block(ByteView key, ByteView block);

// AES-128-GCM decryption; `sealed` ends with the 16-byte tag. nullopt also
// when the tag does not match.
std::optional<std::vector<std::uint8_t>> aes128_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace vexo::engine::sniffer
