#pragma once
// Loads and stores of fixed-width integers in network (big-endian) and
// little-endian order, for wire formats. Callers have checked the bounds.

#include <cstddef>
#include <cstdint>

namespace vexo::encoding {

template <typename T>
constexpr T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

template <typename T>
constexpr T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
  return v;
}

template <typename T>
constexpr void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) p[i] = static_cast<std::uint8_t>(v);
}

template <typename T>
constexpr void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i, v = static_cast<T>(v >> 8)) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace vexo::encoding
