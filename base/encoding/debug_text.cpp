/*
 * Renders text and durations for people to read. Both escaping functions walk the input from the
 * front: ASCII is settled by its value alone, and anything higher goes through decode_utf8, where
 * a length of 0 marks a byte that starts no valid sequence. They differ in what follows: the
 * quoting form escapes such a byte and writes line-breaking characters as code points, while the
 * log form copies it and escapes those characters byte by byte.
 */
#include "base/encoding/debug_text.hpp"

#include <cstdint>

#include "base/encoding/hex.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::encoding {
namespace {

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Characters above ASCII that end a line for some readers: the C1 controls
// (NEL, U+0085, among them) and U+2028, U+2029.
bool is_line_breaking(std::uint32_t cp) { return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

void append_byte_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const std::uint32_t digit = (cp >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kHexDigits[digit];
      started = true;
    }
  }
  out += '}';
}

// `divisor` is the weight of the first digit after the point, and `fraction` must be below ten
// times that for each quotient to be one digit. 1,250,000 ns arrives as whole 1, fraction 250,000
// and divisor 100,000 and gives 1.25; a fraction of 50,000 would give 1.05, its leading zero kept.
void append_fraction(std::string& out, std::uint64_t whole, std::uint64_t fraction, std::uint64_t divisor,
                     std::string_view unit) {
  out += std::to_string(whole);
  if (fraction != 0) {
    out += '.';
    // Digits from the most significant down, stopping once nothing is left.
    while (fraction != 0 && divisor != 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (is_control_byte(c)) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Char u = decode_utf8(text, i);
    if (u.length == 0) {
      append_byte_escape(out, c);
      // Moves one byte only, so that a valid character right after a bad byte is still found;
      // adding the length of 0 would loop forever.
      ++i;
      continue;
    }
    if (is_line_breaking(u.code_point)) {
      append_unicode_escape(out, u.code_point);
    } else {
      out.append(text.substr(i, u.length));
    }
    i += u.length;
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kSecond = 1'000'000'000, kMilli = 1'000'000, kMicro = 1'000;
  std::string out;
  if (ns >= kSecond) {
    append_fraction(out, ns / kSecond, ns % kSecond, kSecond / 10, "s");
  } else if (ns >= kMilli) {
    append_fraction(out, ns / kMilli, ns % kMilli, kMilli / 10, "ms");
  } else if (ns >= kMicro) {
    append_fraction(out, ns / kMicro, ns % kMicro, kMicro / 10, "\u00B5s");
  } else {
    // With no fraction the divisor goes unread; a negative duration, clamped above, lands here as
    // 0ns.
    append_fraction(out, ns, 0, 1, "ns");
  }
  return out;
}

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_control_byte(c)) {
        append_byte_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const Utf8Char u = decode_utf8(text, i);
    // A byte that is not UTF-8 stays as it is, as before.
    const std::size_t length = u.length == 0 ? 1 : u.length;
    if (u.length != 0 && is_line_breaking(u.code_point)) {
      // U+0085 comes out as \xc2\x85, two escapes for one character.
      for (std::size_t k = 0; k < length; ++k) append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace vexo::encoding
