#pragma once
// Sequence-number arithmetic modulo 2^32 (RFC 9293 section 3.4).

#include <cstdint>

namespace vexo::engine::netstack::tcp_seq {

inline bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
inline bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }
inline std::uint32_t max(std::uint32_t a, std::uint32_t b) { return lt(a, b) ? b : a; }
inline std::uint32_t min(std::uint32_t a, std::uint32_t b) { return lt(a, b) ? a : b; }

}  // namespace vexo::engine::netstack::tcp_seq
