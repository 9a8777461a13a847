/*
 * Encodes and decodes the primitive values that bridge messages are built from. The writer appends
 * to one growing buffer; the reader moves a single offset through a borrowed span, and its reads
 * go through take, which does the bounds check. Values carry no type marks, so they must be read
 * in the order and widths they were written, with finish called last to catch a mismatch that
 * leaves bytes over.
 */
#include "base/encoding/utf8.hpp"
#include "core/bridge/wire.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vexo::bridge {

namespace {

// append_le and load_le copy the machine's own byte order, so this check is what makes their
// output little-endian.
static_assert(std::endian::native == std::endian::little,
              "the bridge format is little-endian; a big-endian build needs byte swaps here");

template <class T>
void append_le(Bytes& buf, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  buf.insert(buf.end(), raw, raw + sizeof(T));
}

// Copies the bytes out because a value may start at any offset, where a direct typed load could be
// misaligned. The span must hold at least sizeof(T) bytes; callers pass take exactly that size.
template <class T>
T load_le(std::span<const std::uint8_t> b) {
  T v;
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

}  // namespace

// ---- WireWriter ----

void WireWriter::write_bool(bool v) { buf_.push_back(v ? 1 : 0); }
void WireWriter::write_u8(std::uint8_t v) { buf_.push_back(v); }
void WireWriter::write_u16(std::uint16_t v) { append_le(buf_, v); }
void WireWriter::write_i32(std::int32_t v) { append_le(buf_, v); }
void WireWriter::write_u32(std::uint32_t v) { append_le(buf_, v); }
void WireWriter::write_i64(std::int64_t v) { append_le(buf_, v); }
void WireWriter::write_u64(std::uint64_t v) { append_le(buf_, v); }
void WireWriter::write_f64(double v) { append_le(buf_, std::bit_cast<std::uint64_t>(v)); }

void WireWriter::write_count(std::size_t n) {
  // Nothing the core returns comes near this; a larger value would turn into
  // a negative count on the other side, so it is a programming fault.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error(fmt::format("bridge count {} exceeds 2147483647", n));
  }
  write_i32(static_cast<std::int32_t>(n));
}

// The count is in bytes, not characters: a two-byte UTF-8 letter is written as count 2 and then
// its bytes, with no terminator.
void WireWriter::write_text(std::string_view v) {
  write_count(v.size());
  buf_.insert(buf_.end(), v.begin(), v.end());
}

void WireWriter::write_bytes(std::span<const std::uint8_t> v) {
  write_count(v.size());
  buf_.insert(buf_.end(), v.begin(), v.end());
}

// ---- WireReader ----

std::span<const std::uint8_t> WireReader::take(std::size_t n, std::string_view what) {
  // Comparing with what remains avoids the overflow that pos_ + n could have. With 10 bytes and
  // pos_ at 8, an i32 finds 2 of 4 and throws, leaving pos_ at 8.
  if (remaining() < n) {
    throw WireError(fmt::format("bridge message ends early: reading {} needs {} bytes at offset {}, {} remain", what, n,
                                pos_, remaining()),
                    WireError::Kind::ShortRead);
  }
  // This is a view into the message, valid only while the caller's buffer lives; read_text and
  // read_bytes copy out of it.
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

bool WireReader::read_bool() { return take(1, "bool")[0] != 0; }
std::uint8_t WireReader::read_u8() { return take(1, "u8")[0]; }
std::uint16_t WireReader::read_u16() { return load_le<std::uint16_t>(take(2, "u16")); }
std::int32_t WireReader::read_i32() { return load_le<std::int32_t>(take(4, "i32")); }
std::uint32_t WireReader::read_u32() { return load_le<std::uint32_t>(take(4, "u32")); }
std::int64_t WireReader::read_i64() { return load_le<std::int64_t>(take(8, "i64")); }
std::uint64_t WireReader::read_u64() { return load_le<std::uint64_t>(take(8, "u64")); }
double WireReader::read_f64() { return std::bit_cast<double>(load_le<std::uint64_t>(take(8, "f64"))); }

// The count's own four bytes are consumed before the comparison. If 3 bytes follow them, a count
// of 3 passes and 4 throws LongCount.
std::size_t WireReader::read_count() {
  const std::int32_t n = load_le<std::int32_t>(take(4, "count"));
  if (n < 0) throw WireError(fmt::format("bridge message: negative count {}", n), WireError::Kind::NegativeCount);
  // Every item takes at least one byte, so a count above the remaining bytes
  // cannot be met; checking it here keeps a hostile count from reserving.
  if (static_cast<std::size_t>(n) > remaining()) {
    throw WireError(fmt::format("bridge message: count {} exceeds the {} remaining bytes", n, remaining()),
                    WireError::Kind::LongCount);
  }
  return static_cast<std::size_t>(n);
}

Bytes WireReader::read_bytes() {
  const std::size_t n = read_count();
  const auto raw = take(n, "bytes");
  return Bytes(raw.begin(), raw.end());
}

std::string WireReader::read_text() {
  const std::size_t n = read_count();
  // Remembered before take moves pos_, so the error below can give the text's start; `bad` is
  // relative to that start.
  const std::size_t start = pos_;
  const auto raw = take(n, "text");
  if (const std::size_t bad = encoding::utf8_invalid_offset(
          std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
      bad != std::string_view::npos) {
    throw WireError(fmt::format("bridge message: text at offset {} is not valid UTF-8 (byte {})", start, bad),
                    WireError::Kind::BadText);
  }
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Shared by read_enum and read_tag, which differ only in the error kind. With a count of 3,
// indexes 0 to 2 are returned, while 3 and -1 throw.
std::int32_t WireReader::read_index(std::string_view type_name, std::int32_t count, WireError::Kind kind) {
  const std::int32_t index = load_le<std::int32_t>(take(4, type_name));
  // Taken as unsigned, a negative index is above every count.
  if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(count)) {
    throw WireError(
        fmt::format("internal error: entered unreachable code: Invalid variant for {}: {}", type_name, index), kind);
  }
  return index;
}

std::int32_t WireReader::read_enum(std::string_view type_name, std::int32_t count) {
  return read_index(type_name, count, WireError::Kind::BadIndex);
}

std::int32_t WireReader::read_tag(std::string_view type_name, std::int32_t count) {
  return read_index(type_name, count, WireError::Kind::BadTag);
}

// Leftover bytes mean reader and writer disagree on the layout, even if each single read
// succeeded. The error keeps the default kind, Malformed.
void WireReader::finish() const {
  if (pos_ != data_.size()) {
    throw WireError(fmt::format("bridge message: {} bytes left over after the last value", remaining()));
  }
}

}  // namespace vexo::bridge
