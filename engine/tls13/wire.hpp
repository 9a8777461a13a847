#pragma once
// The TLS presentation language on bytes: a bounds-checked reader for the
// server's messages (a read that does not fit fails and consumes nothing)
// and appenders for ours. Integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexo::engine::tls13::wire {

using View = std::span<const std::uint8_t>;

class Reader {
 public:
  explicit Reader(View bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return pos_ == bytes_.size(); }

  std::optional<std::uint32_t> uint(std::size_t width) {
    if (width > remaining()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | bytes_[pos_ + i];
    pos_ += width;
    return v;
  }
  std::optional<std::uint8_t> u8() {
    auto v = uint(1);
    return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint16_t> u16() {
    auto v = uint(2);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> u24() { return uint(3); }
  std::optional<std::uint32_t> u32() { return uint(4); }

  std::optional<View> bytes(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    View out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector after a length of `width` bytes; nothing is consumed when the
  // vector is cut short.
  std::optional<View> prefixed(std::size_t width) {
    const std::size_t start = pos_;
    auto n = uint(width);
    if (!n) return std::nullopt;
    auto out = bytes(*n);
    if (!out) pos_ = start;
    return out;
  }

 private:
  View bytes_;
  std::size_t pos_ = 0;
};

inline void put_uint(std::vector<std::uint8_t>& out, std::uint32_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { put_uint(out, v, 2); }
inline void put_u24(std::vector<std::uint8_t>& out, std::uint32_t v) { put_uint(out, v, 3); }
inline void put_bytes(std::vector<std::uint8_t>& out, View bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// `bytes` after a length of `width` bytes (the caller keeps it in range).
inline void put_prefixed(std::vector<std::uint8_t>& out, View bytes, std::size_t width) {
  put_uint(out, static_cast<std::uint32_t>(bytes.size()), width);
  put_bytes(out, bytes);
}

// A handshake message: type, 24-bit length, body.
inline std::vector<std::uint8_t> handshake_message(std::uint8_t type, View body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  put_u8(out, type);
  put_prefixed(out, body, 3);
  return out;
}

}  // namespace vexo::engine::tls13::wire
