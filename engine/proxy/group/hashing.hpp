#pragma once
// The two hashes the load-balance group spreads connections with:
// MurmurHash3 (32-bit x86 form) of a site text, and the jump consistent
// hash of Lamping and Veach, which moves only 1/n of the keys when a
// member is added.

#include <cstdint>
#include <span>
#include <string_view>

namespace vexo::engine::proxy::group {

std::uint32_t murmur3_32(std::span<const std::uint8_t> data, std::uint32_t seed = 0);
inline std::uint32_t murmur3_32(std::string_view text, std::uint32_t seed = 0) {
  return murmur3_32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), seed);
}

// A bucket in [0, buckets); -1 when buckets is 0 or below.
std::int32_t jump_hash(std::uint64_t key, std::int32_t buckets);

}  // namespace vexo::engine::proxy::group
