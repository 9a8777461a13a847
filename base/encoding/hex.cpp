/*
 * Turns bytes into hex digits and back, and builds UUID and percent-encoded text. Both parsers
 * read digit pairs through byte_value and give up at the first bad pair, returning nothing rather
 * than part of the result; the lower-case writers go through append_hex. Percent-encoding stands
 * apart, with an upper-case digit table of its own.
 */
#include "base/encoding/hex.hpp"

namespace vexo::encoding {

namespace {

// Where the hyphenated form puts its hyphens: before bytes 4, 6, 8 and 10.
constexpr bool hyphen_before(std::size_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }

// -1 is free to mark failure, since a good pair gives 0 to 255.
int byte_value(char hi, char lo) {
  const int h = hex_digit_value(hi);
  const int l = hex_digit_value(lo);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes);
  return out;
}

// Empty text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int v = byte_value(text[i], text[i + 1]);
    if (v < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string uuid_text(const UuidBytes& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphen_before(i)) out.push_back('-');
    append_hex(out, std::span(bytes).subspan(i, 1));
  }
  return out;
}

std::optional<UuidBytes> parse_uuid_text(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  // These two lengths keep the reads below in range: 16 pairs, plus four hyphens in the long form,
  // use up exactly 32 or 36 characters.
  if (!hyphenated && text.size() != 32) return std::nullopt;
  UuidBytes out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (hyphenated && hyphen_before(i)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int v = byte_value(text[pos], text[pos + 1]);
    if (v < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    pos += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
      continue;
    }
    // char may be signed, and shifting a negative one would give a wrong index; byte 0xE9 must
    // become %E9.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kUpperHex[byte >> 4]);
    out.push_back(kUpperHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace vexo::encoding
