#include "app/tunnels/control/skipped_entry_text.hpp"

#include <cstddef>

namespace vexo::app::tunnels {

namespace skipped_entry_text_detail {

// The length of the white-space character at the start (`fromEnd` false) or
// the end of text[begin, end); 0 when there is none there.
std::size_t blankLength(const std::string& text, std::size_t begin, std::size_t end, bool fromEnd) {
  const std::size_t size = end - begin;
  if (size == 0) return 0;
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char edge = fromEnd ? byteAt(end - 1) : byteAt(begin);
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  // Encoded Unicode spaces: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000, U+FEFF.
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    if (size < len) continue;
    const std::size_t at = fromEnd ? end - len : begin;
    const unsigned char a = byteAt(at);
    const unsigned char b = byteAt(at + 1);
    if (len == 2 && a == 0xC2 && (b == 0x85 || b == 0xA0)) return 2;
    if (len != 3) continue;
    const unsigned char c = byteAt(at + 2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;
  }
  return 0;
}

std::string trimmedPart(const std::string& text, std::size_t begin, std::size_t end) {
  while (std::size_t n = blankLength(text, begin, end, false)) begin += n;
  while (std::size_t n = blankLength(text, begin, end, true)) end -= n;
  return text.substr(begin, end - begin);
}

}  // namespace skipped_entry_text_detail

SkippedEntryParts splitSkippedEntryText(const std::string& text) {
  namespace d = skipped_entry_text_detail;
  SkippedEntryParts whole{text, std::nullopt};
  if (text.empty() || text.back() != ')') return whole;
  // Walk back from the final ")" to the "(" that opens it.
  std::size_t depth = 0;
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    if (text[i] == ')') {
      ++depth;
    } else if (text[i] == '(') {
      if (--depth == 0) break;
    }
  }
  if (depth != 0) return whole;
  std::string name = d::trimmedPart(text, 0, i);
  std::string reason = d::trimmedPart(text, i + 1, text.size() - 1);
  if (name.empty() || reason.empty()) return whole;
  return SkippedEntryParts{std::move(name), std::move(reason)};
}

std::string trimmedText(const std::string& text) { return skipped_entry_text_detail::trimmedPart(text, 0, text.size()); }

}  // namespace vexo::app::tunnels
