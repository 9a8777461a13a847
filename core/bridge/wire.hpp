#pragma once
// The bridge byte format: little-endian, no alignment, names or markers.
// WireWriter builds a message; WireReader walks one and throws WireError on
// anything malformed (a short read, a count the remaining bytes cannot
// hold, invalid UTF-8, an enumeration index or union tag out of range).
// Both sides of the bridge use these two classes (library vexo_bridge_wire,
// which needs nothing of the core's runtime).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::bridge {

using Bytes = std::vector<std::uint8_t>;

// A malformed message. On the core side the text becomes the call's panic
// reply; the UI side maps the kind onto the error its callers see.
class WireError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    Malformed,  // anything the kinds below do not name
    ShortRead,  // a read past the end
    NegativeCount,
    LongCount,  // more than the remaining bytes hold
    BadText,    // not valid UTF-8
    BadIndex,   // an enumeration index out of range
    BadTag,     // a union tag out of range
  };
  explicit WireError(const std::string& what, Kind kind = Kind::Malformed) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class WireWriter {
 public:
  void write_bool(bool v);
  void write_u8(std::uint8_t v);
  void write_u16(std::uint16_t v);
  void write_i32(std::int32_t v);
  void write_u32(std::uint32_t v);
  void write_i64(std::int64_t v);
  void write_u64(std::uint64_t v);
  void write_f64(double v);
  void write_text(std::string_view v);
  void write_bytes(std::span<const std::uint8_t> v);
  // A list or byte count; the format holds at most 2^31 - 1.
  void write_count(std::size_t n);
  void write_enum(std::int32_t index) { write_i32(index); }
  void write_tag(std::int32_t tag) { write_i32(tag); }
  template <class T, class F>
  void write_optional(const std::optional<T>& v, F&& item) {
    write_bool(v.has_value());
    if (v) item(*this, *v);
  }
  template <class T, class F>
  void write_list(const std::vector<T>& v, F&& item) {
    write_count(v.size());
    for (const auto& x : v) item(*this, x);
  }

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool read_bool();
  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::int32_t read_i32();
  std::uint32_t read_u32();
  std::int64_t read_i64();
  std::uint64_t read_u64();
  double read_f64();
  std::string read_text();
  Bytes read_bytes();
  // A list count: non-negative and no more than the bytes that remain.
  std::size_t read_count();
  // An index below `count`, else "internal error: entered unreachable code:
  // Invalid variant for NAME: INDEX".
  std::int32_t read_enum(std::string_view type_name, std::int32_t count);
  std::int32_t read_tag(std::string_view type_name, std::int32_t count);
  template <class F>
  auto read_optional(F&& item) -> std::optional<decltype(item(*this))> {
    if (!read_bool()) return std::nullopt;
    return item(*this);
  }
  template <class F>
  auto read_list(F&& item) -> std::vector<decltype(item(*this))> {
    const std::size_t n = read_count();
    std::vector<decltype(item(*this))> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(item(*this));
    return out;
  }
  // Fails unless every byte was read.
  void finish() const;
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n, std::string_view what);
  std::int32_t read_index(std::string_view type_name, std::int32_t count, WireError::Kind kind);
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace vexo::bridge
