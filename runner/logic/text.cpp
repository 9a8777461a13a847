#include "runner/logic/text.hpp"

#include <cstdint>

#include "base/encoding/utf8.hpp"

namespace vexo::runner::logic {

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) return {};
      const std::uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return {};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    encoding::append_utf8(out, cp);
  }
  return out;
}

std::optional<std::u16string> Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const encoding::Utf8Char c = encoding::decode_utf8(text, i);
    if (c.length == 0) return std::nullopt;
    std::uint32_t cp = c.code_point;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += c.length;
  }
  return out;
}

std::string ValidUtf8OrEmpty(std::string_view text) {
  if (!encoding::is_valid_utf8(text)) return {};
  return std::string(text);
}

}  // namespace vexo::runner::logic
