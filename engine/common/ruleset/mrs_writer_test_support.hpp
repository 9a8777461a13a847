#pragma once
// Writes binary rule-set files for the tests: whole valid files from a
// domain set or a list of ranges, and the raw pieces to build broken ones.

#include <zstd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/ruleset/succinct_domain_set.hpp"

namespace vexo::engine::ruleset::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes zstd_compress(std::span<const std::uint8_t> raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

// As a streaming writer does: the size unknown up front, so the frame keeps
// the window it was given (2^window_log bytes).
inline Bytes zstd_compress_streamed(std::span<const std::uint8_t> raw, int window_log) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log);
  Bytes out(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{raw.data(), raw.size(), 0};
  ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_continue);
  while (ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(ctx);
  out.resize(output.pos);
  return out;
}

// The decompressed stream, field by field.
class MrsBody {
 public:
  MrsBody& bytes(std::span<const std::uint8_t> b) {
    raw_.insert(raw_.end(), b.begin(), b.end());
    return *this;
  }
  MrsBody& text(std::string_view s) {
    raw_.insert(raw_.end(), s.begin(), s.end());
    return *this;
  }
  MrsBody& u8(std::uint8_t v) {
    raw_.push_back(v);
    return *this;
  }
  MrsBody& i64(std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) raw_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  MrsBody& words(std::span<const std::uint64_t> w) {
    i64(static_cast<std::int64_t>(w.size()));
    for (std::uint64_t v : w) {
      for (int shift = 56; shift >= 0; shift -= 8) raw_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }
  MrsBody& label_bytes(std::span<const std::uint8_t> labels) {
    i64(static_cast<std::int64_t>(labels.size()));
    return bytes(labels);
  }
  // Magic, behaviour, rule count and extra length.
  MrsBody& header(std::uint8_t behavior, std::int64_t rules = 0, std::int64_t extra = 0) {
    return text("MRS").u8(1).u8(behavior).i64(rules).i64(extra);
  }
  MrsBody& domain_set(std::span<const std::uint64_t> leaves, std::span<const std::uint64_t> bitmap,
                      std::span<const std::uint8_t> labels) {
    return u8(1).words(leaves).words(bitmap).label_bytes(labels);
  }
  // Ranges count then each range's first and last address.
  MrsBody& ranges(std::span<const std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>> list) {
    u8(1).i64(static_cast<std::int64_t>(list.size()));
    for (const auto& [first, last] : list) bytes(first).bytes(last);
    return *this;
  }

  const Bytes& raw() const { return raw_; }
  Bytes file() const { return zstd_compress(raw_); }

 private:
  Bytes raw_;
};

inline Bytes mrs_domain_file(const SuccinctDomainSet& set, std::int64_t rules = 0) {
  return MrsBody().header(0, rules).domain_set(set.leaves(), set.label_bitmap(), set.labels()).file();
}

// IPv4 as ::ffff:a.b.c.d.
inline std::array<std::uint8_t, 16> mapped_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

}  // namespace vexo::engine::ruleset::test
