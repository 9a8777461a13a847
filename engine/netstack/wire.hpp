#pragma once
// Network-order loads and stores at an offset of a span, for the parsers
// and builders; callers have checked the bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::netstack::wire {

inline std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at) {
  return encoding::load_be<std::uint16_t>(b.data() + at);
}
inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at) {
  return encoding::load_be<std::uint32_t>(b.data() + at);
}
inline void store16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  encoding::store_be(b.data() + at, v);
}
inline void store32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  encoding::store_be(b.data() + at, v);
}

}  // namespace vexo::engine::netstack::wire
