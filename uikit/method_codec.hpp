#pragma once
// The standard method codec: the values carried on method channels and their
// byte form (docs/uikit_codec.md). Decoding is strict: anything but one exact,
// well-formed encoding is an error.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding/utf8.hpp"

namespace vexo::uikit {

using Bytes = std::vector<std::uint8_t>;

class Value;
using ValueList = std::vector<Value>;
// Insertion-ordered; keys may be any value. Duplicate keys are kept as given.
using ValueMap = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int32_t i) : v_(i) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}
  // Any other pointer would silently become a bool.
  template <class T>
  Value(T*) = delete;

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // nullptr when the value holds another type.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Deep and order-sensitive; int32 and int64 of the same number differ.
  friend bool operator==(const Value&, const Value&) = default;

  // Map lookup by string key: the first pair whose key is that string.
  const Value* find(std::string_view key) const;

 private:
  Storage v_;
};

struct MethodCall {
  std::string method;
  Value arguments;
  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct MethodSuccess {
  Value result;
  friend bool operator==(const MethodSuccess&, const MethodSuccess&) = default;
};
struct MethodError {
  std::string code;
  std::string message;
  Value details;
  friend bool operator==(const MethodError&, const MethodError&) = default;
};
// The empty reply: the handler does not know the method.
struct MethodNotImplemented {
  friend bool operator==(const MethodNotImplemented&, const MethodNotImplemented&) = default;
};
using MethodReply = std::variant<MethodSuccess, MethodError, MethodNotImplemented>;

// Nesting deeper than this is refused when decoding.
inline constexpr int kMaxValueDepth = 64;

Bytes encode_value(const Value& value);
std::expected<Value, std::string> decode_value(std::span<const std::uint8_t> bytes);

Bytes encode_method_call(const MethodCall& call);
std::expected<MethodCall, std::string> decode_method_call(std::span<const std::uint8_t> bytes);

Bytes encode_reply(const MethodReply& reply);
std::expected<MethodReply, std::string> decode_reply(std::span<const std::uint8_t> bytes);

using encoding::is_valid_utf8;

}  // namespace vexo::uikit
