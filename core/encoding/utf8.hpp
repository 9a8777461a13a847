#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray continuation bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo::encoding {

// The offset of the first byte that does not start a valid sequence, or
// std::string_view::npos when the whole text is valid.
std::size_t utf8_invalid_offset(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return utf8_invalid_offset(text) == std::string_view::npos; }
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text with each byte that does not start a valid sequence replaced by
// U+FFFD, for texts that must be shown or sent as UTF-8 whatever they hold.
std::string utf8_lossy(std::string_view text);

}  // namespace vexo::encoding
