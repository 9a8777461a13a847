#pragma once
// The protobuf wire format at its lowest level: varints and the skipping of
// fields by wire type. Written for the geosite data, which is the only
// protobuf the engine reads; there is no schema compiler behind it.
//
// Each helper works over a byte source, so that the same code reads a file
// held in memory (SpanSource) and one read through a stream (StreamSource).
// A source offers get(byte), skip(n) and read(n, out), each false at the end
// of the data.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>

namespace vexo::engine::geosite::wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// A varint is at most 10 bytes (64 bits in groups of 7).
inline constexpr std::size_t kMaxVarintBytes = 10;

class SpanSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool get(std::uint8_t& b) {
    if (pos_ >= bytes_.size()) return false;
    b = bytes_[pos_++];
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > bytes_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool read(std::uint64_t n, std::string& out) {
    if (n > bytes_.size() - pos_) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // The next `n` bytes as a view, consumed.
  bool take(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > bytes_.size() - pos_) return false;
    out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads at most `limit` bytes of a stream; a read error counts as the end.
class StreamSource {
 public:
  StreamSource(std::istream& in, std::uint64_t limit) : in_(in), left_(limit) {}
  bool get(std::uint8_t& b) {
    if (left_ == 0) return false;
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) return false;
    b = static_cast<std::uint8_t>(c);
    --left_;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left_) return false;
    while (n > 0) {
      char buf[4096];
      const auto chunk = static_cast<std::streamsize>(n < sizeof buf ? n : sizeof buf);
      if (!in_.read(buf, chunk)) return false;
      n -= static_cast<std::uint64_t>(chunk);
      left_ -= static_cast<std::uint64_t>(chunk);
    }
    return true;
  }
  bool read(std::uint64_t n, std::string& out) {
    if (n > left_) return false;
    out.resize(static_cast<std::size_t>(n));
    if (n > 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) return false;
    left_ -= n;
    return true;
  }

 private:
  std::istream& in_;
  std::uint64_t left_;
};

// At most `limit` bytes of another source: a length-delimited field read
// within its length.
template <class Source>
class Limited {
 public:
  Limited(Source& in, std::uint64_t limit) : in_(in), left_(limit) {}
  bool get(std::uint8_t& b) {
    if (left_ == 0 || !in_.get(b)) return false;
    --left_;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left_ || !in_.skip(n)) return false;
    left_ -= n;
    return true;
  }
  bool read(std::uint64_t n, std::string& out) {
    if (n > left_ || !in_.read(n, out)) return false;
    left_ -= n;
    return true;
  }
  std::uint64_t left() const { return left_; }

 private:
  Source& in_;
  std::uint64_t left_;
};

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Why a varint could not be read.
enum class VarintError : std::uint8_t { Truncated, Overlong };

// One varint, least significant group first. A tenth byte may carry only
// the top bit of 64; more is refused as overlong, as is an eleventh byte.
template <class Source>
std::optional<Varint> read_varint(Source& in, VarintError* why = nullptr) {
  Varint v;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    std::uint8_t b = 0;
    if (!in.get(b)) {
      if (why) *why = VarintError::Truncated;
      return std::nullopt;
    }
    ++v.length;
    if (i == kMaxVarintBytes - 1 && b > 1) {
      if (why) *why = VarintError::Overlong;
      return std::nullopt;
    }
    v.value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  if (why) *why = VarintError::Overlong;
  return std::nullopt;
}

// Skips one field's payload after its tag, within what the source holds;
// the number of bytes consumed. Group wire types (3, 4) and the undefined 6
// and 7 cannot be skipped.
template <class Source>
std::optional<std::uint64_t> skip_field(Source& in, std::uint32_t wire_type) {
  switch (wire_type) {
    case 0: {
      auto v = read_varint(in);
      if (!v) return std::nullopt;
      return v->length;
    }
    case 1:
      if (!in.skip(8)) return std::nullopt;
      return 8;
    case 2: {
      auto len = read_varint(in);
      if (!len || !in.skip(len->value)) return std::nullopt;
      return len->length + len->value;
    }
    case 5:
      if (!in.skip(4)) return std::nullopt;
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace vexo::engine::geosite::wire
