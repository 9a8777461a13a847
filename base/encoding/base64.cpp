/*
 * Converts bytes to Base64 text and back, in one of two alphabets that differ only in their last
 * two characters. Encoding takes three bytes at a time and finishes a shorter tail separately. The
 * decoders share one strict routine, which checks length and padding before it looks up a single
 * character; the lenient form runs that routine once per alphabet until one succeeds. None of them
 * keeps state between calls.
 */
#include "base/encoding/base64.hpp"

namespace vexo::encoding {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet, bool pad) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    // One or two bytes remain, filled up with zero bits to whole sextets: "f" (0x66) gives the
    // indices 25 and 32, so "Zg", then "==" if padding is asked for.
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    if (rest == 2) out += table[(n >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

bool base64_decode_append(std::string_view text, std::string& out, Base64Alphabet alphabet, Base64Padding padding) {
  // Counts at most two '='; a third stays in the body, where sextet refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && text.size() % 4 != 0) return false;
  if (pad == 0 && padding == Base64Padding::Required && text.size() % 4 != 0) return false;
  const std::string_view body = text.substr(0, text.size() - pad);
  const std::size_t tail = body.size() % 4;
  // One character left over carries 6 bits, too few for a byte.
  if (tail == 1) return false;
  if (pad > 0 && tail + pad != 4) return false;
  out.reserve(out.size() + body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    const int v = sextet(c, alphabet);
    if (v < 0) return false;
    // Older bits may run off the top of the 32-bit accumulator, since only the lowest `bits` of
    // it, 12 at most, are still to be read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over in the last group must be zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  std::string bytes;
  if (!base64_decode_append(text, bytes, alphabet, padding)) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::string> lenient_base64_decode(std::string_view text) {
  // Optional padding takes the padded form and the bare one alike.
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    // A fresh string for each try, since a failed one can leave bytes behind.
    std::string out;
    if (base64_decode_append(text, out, alphabet, Base64Padding::Optional)) return out;
  }
  return std::nullopt;
}

}  // namespace vexo::encoding
