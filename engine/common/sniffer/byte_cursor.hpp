#pragma once
// A position in a byte slice with bounds-checked reads. A read that does not
// fit fails and leaves the position where it was, so parsers of untrusted
// bytes need no index arithmetic of their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexo::engine::sniffer {

using ByteView = std::span<const std::uint8_t>;

class ByteCursor {
 public:
  explicit ByteCursor(ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not read yet.
  ByteView rest() const { return bytes_.subspan(pos_); }

  std::optional<ByteView> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    ByteView out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::optional<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }

  // Big-endian.
  std::optional<std::uint16_t> read_u16() {
    if (remaining() < 2) return std::nullopt;
    auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  // A slice after a one-byte length; neither is consumed when the slice is
  // cut short.
  std::optional<ByteView> read_u8_prefixed() {
    if (remaining() < 1) return std::nullopt;
    return prefixed(1, bytes_[pos_]);
  }

  // A slice after a big-endian 16-bit length.
  std::optional<ByteView> read_u16_prefixed() {
    if (remaining() < 2) return std::nullopt;
    return prefixed(2, static_cast<std::size_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]));
  }

 private:
  std::optional<ByteView> prefixed(std::size_t header, std::size_t n) {
    if (n > remaining() - header) return std::nullopt;
    ByteView out = bytes_.subspan(pos_ + header, n);
    pos_ += header + n;
    return out;
  }

  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace vexo::engine::sniffer
