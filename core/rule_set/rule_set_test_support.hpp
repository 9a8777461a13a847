/*
 * Builds MRS streams in memory, with each header field open to the caller so that a test can make
 * a bad one. mrs_plain lays out the bytes and mrs compresses them.
 */
#pragma once
// MRS streams for the tests: a 21-byte header, some set bytes, compressed.

#include <zstd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo::rule_set::test {

inline std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  // A failed compression gives an empty string, not an exception.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

inline void put_i64(std::string& out, std::int64_t v) {
  // Highest byte first: 5 becomes seven zero bytes and 0x05, and -1 becomes eight 0xff bytes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}

inline std::string mrs_plain(std::uint8_t behavior, std::int64_t count, std::int64_t extra = 0,
                             std::string_view magic = "MRS\x01") {
  std::string plain(magic);
  plain.push_back(static_cast<char>(behavior));
  put_i64(plain, count);
  put_i64(plain, extra);
  plain += "set data that the header check never reads";
  return plain;
}

inline std::string mrs(std::uint8_t behavior, std::int64_t count, std::int64_t extra = 0,
                       std::string_view magic = "MRS\x01") {
  return zstd(mrs_plain(behavior, count, extra, magic));
}

// The span borrows the string's bytes, so the string must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vexo::rule_set::test
