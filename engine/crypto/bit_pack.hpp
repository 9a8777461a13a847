#pragma once
// Polynomial coefficients as fields of a fixed bit width, least significant
// bit first: FIPS 203's ByteEncode/ByteDecode and FIPS 204's SimpleBitPack
// and BitUnpack lay their bytes out the same way.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexo::engine::crypto {

// Writes values.size() * bits / 8 bytes; each value must fit in `bits` (at
// most 24) bits.
inline void pack_bits(std::span<const std::uint32_t> values, unsigned bits, std::span<std::uint8_t> out) {
  std::uint64_t acc = 0;
  unsigned held = 0;
  std::size_t o = 0;
  for (const std::uint32_t v : values) {
    acc |= static_cast<std::uint64_t>(v) << held;
    held += bits;
    while (held >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

// Reads values.size() fields of `bits` (at most 24) bits from
// values.size() * bits / 8 bytes.
inline void unpack_bits(std::span<const std::uint8_t> in, unsigned bits, std::span<std::uint32_t> values) {
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::uint64_t acc = 0;
  unsigned held = 0;
  std::size_t i = 0;
  for (std::uint32_t& v : values) {
    while (held < bits) {
      acc |= static_cast<std::uint64_t>(in[i++]) << held;
      held += 8;
    }
    v = static_cast<std::uint32_t>(acc) & mask;
    acc >>= bits;
    held -= bits;
  }
}

}  // namespace vexo::engine::crypto
