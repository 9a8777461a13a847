#pragma once
// Base64 in the standard and the URL-safe alphabet (RFC 4648), with or
// without padding. Decoding is strict: characters of the other alphabet,
// whitespace, misplaced padding and non-zero trailing bits are refused, so
// one text has one decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::encoding {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);

// Whether the text must carry its padding ('=' up to a multiple of four).
enum class Base64Padding : std::uint8_t { Required, Optional };

// Appends the decoded bytes to `out` and answers whether the whole text
// decoded; on failure `out` may hold part of the bytes (callers holding
// secrets wipe it themselves).
bool base64_decode_append(std::string_view text, std::string& out, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                       Base64Padding padding = Base64Padding::Required);

// Base64 as links and pasted profiles carry it: the standard alphabet, then
// the URL-safe one, each with its padding or without; the first decoding
// that works wins. The bytes, or none.
std::optional<std::string> lenient_base64_decode(std::string_view text);

}  // namespace vexo::encoding
