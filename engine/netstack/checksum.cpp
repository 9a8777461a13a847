#include "engine/netstack/checksum.hpp"

#include <bit>
#include <cstring>

namespace vexo::engine::netstack {

void Checksum::add(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  if (odd_ && n > 0) {
    sum_ += bytes[0];
    odd_ = false;
    i = 1;
  }
  // Every data segment is summed here: eight bytes per step in the
  // machine's order, which sums to the same words byte-swapped (RFC 1071,
  // 2(B)). Each step adds at most 2^33, so the sum cannot overflow for any
  // span that fits in memory.
  if (n - i >= 16) {
    std::uint64_t block = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      block += (word & 0xFFFFFFFF) + (word >> 32);
    }
    while (block >> 16) block = (block & 0xFFFF) + (block >> 16);
    if constexpr (std::endian::native == std::endian::little) block = ((block & 0xFF) << 8) | (block >> 8);
    sum_ += block;
  }
  for (; i + 1 < n; i += 2) sum_ += static_cast<std::uint32_t>(bytes[i]) << 8 | bytes[i + 1];
  if (i < n) {
    sum_ += static_cast<std::uint32_t>(bytes[i]) << 8;
    odd_ = true;
  }
  // Far below overflow for any packet; folding here keeps it so for any
  // number of calls.
  if (sum_ >> 48) sum_ = (sum_ & 0xFFFFFFFF) + (sum_ >> 32);
}

void Checksum::add_u16(std::uint16_t word) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
  add(bytes);
}

void Checksum::add_u32(std::uint32_t value) {
  add_u16(static_cast<std::uint16_t>(value >> 16));
  add_u16(static_cast<std::uint16_t>(value));
}

std::uint16_t Checksum::folded() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  Checksum sum;
  sum.add(bytes);
  return sum.finish();
}

void add_ipv4_pseudo_header(Checksum& sum, std::span<const std::uint8_t, 4> source,
                            std::span<const std::uint8_t, 4> destination, std::uint8_t protocol, std::uint16_t length) {
  sum.add(source);
  sum.add(destination);
  sum.add_u16(protocol);
  sum.add_u16(length);
}

void add_ipv6_pseudo_header(Checksum& sum, std::span<const std::uint8_t, 16> source,
                            std::span<const std::uint8_t, 16> destination, std::uint8_t next_header,
                            std::uint32_t length) {
  sum.add(source);
  sum.add(destination);
  sum.add_u32(length);
  sum.add_u32(next_header);
}

std::uint16_t checksum_update(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word) {
  // HC' = ~(~HC + ~m + m'): summing the complement keeps the result right
  // where eqn. 2 would give -0 (0xFFFF... 0x0000 cases of RFC 1624 §3).
  std::uint32_t s = static_cast<std::uint16_t>(~checksum);
  s += static_cast<std::uint16_t>(~old_word);
  s += new_word;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

}  // namespace vexo::engine::netstack
