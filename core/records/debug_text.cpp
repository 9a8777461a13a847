/*
 * Writes strings and durations as readable debug text by appending to a caller's or a local
 * string. Quoting walks the text byte by byte: ASCII is handled by a switch, and anything higher
 * goes through the UTF-8 decoder, whose result decides between copying, a code point escape and a
 * byte escape. Durations pick a unit first and then share one routine for the decimals.
 */
#include "core/records/debug_text.hpp"

#include <cstdint>

namespace vexo::core::records {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const std::uint32_t digit = (cp >> shift) & 0xF;
    // Leading zeros are skipped, but the last digit is always written so that zero still gives
    // one. For 0x1b the shifts 20 to 8 write nothing, then 4 gives "1" and 0 gives "b".
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one. Overlong forms and surrogates are invalid.
std::size_t utf8_sequence_length(std::string_view s, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty. `cp` has meaning only when the result is not 0, as a failed sequence
  // can leave it half built.
  const unsigned char lead = b(0);
  std::size_t len = 0;
  // These bounds apply to the second byte alone. Raising lo for E0 and F0 shuts out overlong
  // forms; lowering hi shuts out surrogates for ED and values above 0x10FFFF for F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before the loop could read past it.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = b(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// `divisor` is the weight of the first decimal place, and `fraction` must be below ten times that
// so each quotient is one digit. For 1,050,000 ns in ms, 50,000 over 100,000 gives "0", then over
// 10,000 gives "5": 1.05ms.
void append_fraction(std::string& out, std::uint64_t whole, std::uint64_t fraction,
                     std::uint64_t divisor, std::string_view unit) {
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
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_length(text.substr(i), cp);
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Only one byte is consumed, so decoding resumes at the very next one: C3 followed by "A"
      // gives \xc3 and then a plain A.
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      append_unicode_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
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
  // Clamped before the cast, since a negative count would wrap to a huge unsigned value.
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
    append_fraction(out, ns, 0, 1, "ns");
  }
  return out;
}

}  // namespace vexo::core::records
