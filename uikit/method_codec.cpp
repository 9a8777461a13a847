/*
 * Writes values as a tag byte followed by a payload, and reads them back with strict checks.
 * put_value() recurses through lists and maps to encode; Reader walks the input with one cursor
 * and returns failures as text, mostly with the byte offset. The public functions combine the two:
 * a method call is two values back to back, and a reply is a kind byte followed by its values.
 * Encoder and decoder must keep the same field order, since nothing in the bytes names a field.
 */
#include "uikit/method_codec.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace vexo::uikit {
namespace {

// These numbers are the wire format. They differ from the variant's indexes because bool takes two
// tags, so index() cannot stand in for them.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kBytes = 7,
  kList = 8,
  kMap = 9,
};

// First byte of a reply. Not implemented has no kind byte, as it is sent as zero bytes.
constexpr std::uint8_t kReplySuccess = 0;
constexpr std::uint8_t kReplyError = 1;

// Appends the low n bytes of v, lowest first: 0x0102 with n = 4 gives 02 01 00 00.
void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_size(Bytes& out, std::size_t n) {
  // A size above u32 still encodes, and the receiver refuses it.
  std::uint64_t v = n;
  // Seven bits per byte, low group first, with the high bit set while more follow: 300 gives ac
  // 02. The test comes after the body so that 0 still writes one byte.
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

void put_value(Bytes& out, const Value& value) {
  // One overload per alternative of Value::Storage; a new alternative needs an overload here, a
  // tag and a case in Reader::value().
  struct Visitor {
    Bytes& out;
    void operator()(std::monostate) { out.push_back(kNull); }
    void operator()(bool b) { out.push_back(b ? kTrue : kFalse); }
    void operator()(std::int32_t i) {
      out.push_back(kInt32);
      put_le(out, static_cast<std::uint32_t>(i), 4);
    }
    void operator()(std::int64_t i) {
      out.push_back(kInt64);
      put_le(out, static_cast<std::uint64_t>(i), 8);
    }
    void operator()(double d) {
      out.push_back(kDouble);
      // Copies the bit pattern, so negative zero and NaN bits are kept.
      put_le(out, std::bit_cast<std::uint64_t>(d), 8);
    }
    void operator()(const std::string& s) {
      out.push_back(kString);
      put_size(out, s.size());
      out.insert(out.end(), s.begin(), s.end());
    }
    void operator()(const Bytes& b) {
      out.push_back(kBytes);
      put_size(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
    }
    void operator()(const ValueList& l) {
      out.push_back(kList);
      put_size(out, l.size());
      for (const auto& v : l) put_value(out, v);
    }
    void operator()(const ValueMap& m) {
      out.push_back(kMap);
      put_size(out, m.size());
      for (const auto& [k, v] : m) {
        put_value(out, k);
        put_value(out, v);
      }
    }
  };
  std::visit(Visitor{out}, value.storage());
}

// Cursor over bytes it does not own, so the input must outlive it. pos_ never passes the end,
// which keeps the subtraction in remaining() from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::expected<std::uint8_t, std::string> byte() {
    if (remaining() < 1) return std::unexpected(short_data());
    return data_[pos_++];
  }

  std::expected<std::uint64_t, std::string> le(int n) {
    if (remaining() < static_cast<std::size_t>(n)) return std::unexpected(short_data());
    std::uint64_t v = 0;
    // Each byte is widened before the shift, since a promoted int could not be shifted by 32 or
    // more.
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }

  // Unsigned LEB128, at most 5 bytes, value within u32, shortest form only.
  std::expected<std::uint32_t, std::string> size() {
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      v |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
      if (!(*b & 0x80)) {
        // A last byte of zero adds nothing: 80 00 would be a second spelling of 0. A single 00 is
        // the proper zero, hence i > 0.
        if (i > 0 && *b == 0) return std::unexpected(at("size not in its shortest form"));
        // Five groups hold 35 bits, so the range still needs a check: ff ff ff ff 0f is the
        // largest u32, and ff ff ff ff 1f is refused.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(at("size above 32 bits"));
        return static_cast<std::uint32_t>(v);
      }
    }
    return std::unexpected(at("size longer than 5 bytes"));
  }

  // The caller must have checked n against remaining(), because subspan() does not.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  std::string at(std::string_view what) const { return std::string(what) + " at offset " + std::to_string(pos_); }
  std::string short_data() const { return at("data ends early"); }

  std::expected<Value, std::string> value(int depth) {
    // The outermost value has depth 0, so a number inside 64 lists is accepted and one inside 65
    // is refused. This bounds the recursion whatever the input holds.
    if (depth > kMaxValueDepth) return std::unexpected(at("values nested too deeply"));
    // Kept so that an unknown tag or a badly encoded string is reported at the start of the value,
    // not at the point reading had reached.
    std::size_t tag_pos = pos_;
    auto tag = byte();
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
      case kNull:
        return Value();
      case kTrue:
        return Value(true);
      case kFalse:
        return Value(false);
      case kInt32: {
        auto v = le(4);
        if (!v) return std::unexpected(v.error());
        return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
      }
      case kInt64: {
        auto v = le(8);
        if (!v) return std::unexpected(v.error());
        return Value(static_cast<std::int64_t>(*v));
      }
      case kDouble: {
        auto v = le(8);
        if (!v) return std::unexpected(v.error());
        return Value(std::bit_cast<double>(*v));
      }
      case kString:
      case kBytes: {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        // Checked before copying, so a false length cannot cause a large allocation or a read past
        // the end.
        if (*n > remaining()) return std::unexpected(short_data());
        auto raw = take(*n);
        if (*tag == kBytes) return Value(Bytes(raw.begin(), raw.end()));
        std::string s(raw.begin(), raw.end());
        if (!is_valid_utf8(s)) {
          pos_ = tag_pos;
          return std::unexpected(at("string is not valid UTF-8"));
        }
        return Value(std::move(s));
      }
      case kList: {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        // Every element takes at least one byte.
        if (*n > remaining()) return std::unexpected(short_data());
        ValueList list;
        // The count was just checked against the bytes left, so a tiny message claiming billions
        // of elements never gets to this reserve.
        list.reserve(*n);
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto v = value(depth + 1);
          if (!v) return std::unexpected(v.error());
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case kMap: {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        // Every pair takes at least two bytes.
        if (*n > remaining() / 2) return std::unexpected(short_data());
        ValueMap map;
        // Bounded the same way by pairs: with 5 bytes left, a count of 3 has already been refused.
        map.reserve(*n);
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto k = value(depth + 1);
          if (!k) return std::unexpected(k.error());
          auto v = value(depth + 1);
          if (!v) return std::unexpected(v.error());
          map.emplace_back(std::move(*k), std::move(*v));
        }
        return Value(std::move(map));
      }
      default:
        pos_ = tag_pos;
        return std::unexpected(at("unknown value tag " + std::to_string(*tag)));
    }
  }

  // Reads a whole value of any type and then insists on a string; what names the field in that
  // error.
  std::expected<std::string, std::string> string(std::string_view what) {
    auto v = value(0);
    if (!v) return std::unexpected(v.error());
    auto* s = v->get_if<std::string>();
    if (!s) return std::unexpected(std::string(what) + " is not a string");
    return std::move(*s);
  }

  std::expected<void, std::string> end() const {
    if (!at_end()) return std::unexpected(at(std::to_string(remaining()) + " bytes left over"));
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  auto* m = get_if<ValueMap>();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    // Keys of other types are skipped. The result points into this value, and a key that holds
    // null gives a non-null pointer to a null Value, unlike a missing key.
    if (auto* s = k.get_if<std::string>(); s && *s == key) return &v;
  }
  return nullptr;
}

Bytes encode_value(const Value& value) {
  Bytes out;
  put_value(out, value);
  return out;
}

std::expected<Value, std::string> decode_value(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.value(0);
  if (!v) return v;
  // Without this check, extra bytes after a complete value would go unnoticed.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

Bytes encode_method_call(const MethodCall& call) {
  Bytes out;
  // The name is written as an ordinary string value, and null arguments still take their tag byte:
  // method "m" with null gives 06 01 6d 00.
  put_value(out, Value(call.method));
  put_value(out, call.arguments);
  return out;
}

std::expected<MethodCall, std::string> decode_method_call(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto method = r.string("method name");
  if (!method) return std::unexpected(method.error());
  auto args = r.value(0);
  if (!args) return std::unexpected(args.error());
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return MethodCall{std::move(*method), std::move(*args)};
}

Bytes encode_reply(const MethodReply& reply) {
  Bytes out;
  // Success with a null result is 00 00, which keeps it distinct from the empty reply.
  if (auto* s = std::get_if<MethodSuccess>(&reply)) {
    out.push_back(kReplySuccess);
    put_value(out, s->result);
  } else if (auto* e = std::get_if<MethodError>(&reply)) {
    out.push_back(kReplyError);
    put_value(out, Value(e->code));
    put_value(out, Value(e->message));
    put_value(out, e->details);
  }
  return out;  // not implemented: no bytes at all
}

std::expected<MethodReply, std::string> decode_reply(std::span<const std::uint8_t> bytes) {
  // Has to come first: empty input is a valid answer, and ruling it out means byte() below cannot
  // fail, so kind is used unchecked.
  if (bytes.empty()) return MethodNotImplemented{};
  Reader r(bytes);
  auto kind = r.byte();
  if (*kind == kReplySuccess) {
    auto v = r.value(0);
    if (!v) return std::unexpected(v.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return MethodSuccess{std::move(*v)};
  }
  if (*kind == kReplyError) {
    auto code = r.string("error code");
    if (!code) return std::unexpected(code.error());
    auto message = r.string("error message");
    if (!message) return std::unexpected(message.error());
    auto details = r.value(0);
    if (!details) return std::unexpected(details.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return MethodError{std::move(*code), std::move(*message), std::move(*details)};
  }
  return std::unexpected("unknown reply kind " + std::to_string(*kind));
}

}  // namespace vexo::uikit
