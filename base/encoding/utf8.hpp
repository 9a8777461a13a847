#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray continuation bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo::encoding {

// One decoded character: its code point and the length of its sequence; a
// length of 0 when the bytes at that offset do not start a valid sequence.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The character whose sequence starts at `offset` (below text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t offset);

// Appends the sequence of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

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

// The number of characters in valid UTF-8 text (the bytes that do not
// continue a sequence).
std::size_t utf8_length(std::string_view text);

}  // namespace vexo::encoding
