/*
 * Changes letter case and finds white space in text. The ASCII functions work byte by byte and
 * leave bytes from 0x80 up alone, while the Unicode ones go through decode_utf8, whose length of 0
 * marks a bad byte. Lower-casing and the alphanumeric test share one C.UTF-8 locale and handle
 * only ASCII letters when it could not be created.
 */
#include "base/encoding/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/encoding/utf8.hpp"

namespace vexo::encoding {

namespace {

// The C library's Unicode case tables, independent of the process locale.
locale_t utf8_locale() {
  // Created on first use and kept for the life of the process. newlocale returns a null locale on
  // failure, so callers test for that before using it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_fold);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so "host" and "hosts" differ
  // without reading past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_fold(x) == ascii_fold(y); });
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    // Only one byte is skipped, so a valid character right after a bad byte is still lower-cased.
    if (c.length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (c.code_point < 0x80) {
      out.push_back(ascii_fold(static_cast<char>(c.code_point)));
    } else if (loc != static_cast<locale_t>(0)) {
      // The character is encoded anew because its byte length can change: the three-byte U+2126
      // lower-cases to the two-byte U+03C9.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.code_point), loc)));
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
  const locale_t loc = utf8_locale();
  // Setting bit 0x20 maps upper case onto lower case, so 'Q' (0x51) is tested as 'q' (0x71).
  if (loc == static_cast<locale_t>(0)) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Char c = decode_utf8(text, 0);
  return c.length != 0 && is_white_space(c.code_point) ? c.length : 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_length(s)) s.remove_prefix(n);
  // White space is at most three bytes long; a tail counts only when it
  // starts a character and is one whole white-space character.
  while (!s.empty()) {
    std::size_t cut = 0;
    // For a text ending in C2 A0, the one-byte tail A0 is a stray continuation and measures 0; the
    // two-byte tail measures 2, equal to n, and is cut.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_length(s.substr(s.size() - n)) == n) {
        cut = n;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace vexo::encoding
