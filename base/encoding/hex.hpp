#pragma once
// Hexadecimal text of bytes: written in lower case, read in either case.
// Also the text form of a UUID (RFC 9562: 8-4-4-4-12 hex digits).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::encoding {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Two digits per byte, no separators.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(const unsigned char* data, std::size_t size) {
  return hex_encode(std::span<const std::uint8_t>(data, size));
}

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of hex digits; none for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// `text` as a URL component: A-Z, a-z, 0-9, "-", ".", "_", "~" as they
// are, every other byte as "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);

using UuidBytes = std::array<std::uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string uuid_text(const UuidBytes& bytes);
// The hyphenated form or the 32 digits alone, either letter case; none for
// anything else.
std::optional<UuidBytes> parse_uuid_text(std::string_view text);

}  // namespace vexo::encoding
