/*
 * Strips Unicode white space from a name one code point at a time, and hands the UTF-8 check to
 * the shared encoding code. Trimming reads sequences without bounds checks, so text must be valid
 * UTF-8 before it reaches trim_white_space.
 */
#include "core/encoding/utf8.hpp"
#include "engine/common/sniffer/text.hpp"

#include <cstddef>
#include <cstdint>

namespace vexo::engine::sniffer {

namespace {

// Decodes the sequence at `pos` of valid UTF-8 and gives its code point and
// length.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The lead byte alone picks the length. The bytes C2 A0 give (2 << 6) | 0x20, which is 0xA0, with
// length 2.
CodePoint decode_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  std::uint8_t lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F)),
          4};
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be above 0. Continuation bytes have the form 10xxxxxx, so stepping back over them
  // lands on the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_valid_utf8(ByteView bytes) { return encoding::is_valid_utf8(bytes); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint cp = decode_at(text, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  // For text that is all white space `begin` is already at the end, so the result is empty.
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    if (!is_white_space(decode_at(text, start).value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vexo::engine::sniffer
