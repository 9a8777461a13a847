#pragma once
// Strict reading of JSON records (the core's files, the engine's control answers).
//
// parse(): exactly one document with nothing but white space after it, valid
// UTF-8, no byte order mark, bounded size and nesting, and no key given twice
// in an object (objects that are maps, named by ParseOptions::is_map, keep
// the later value instead).
//
// Typed readers take a value only in its own form and width: a flag only a
// boolean, an integer only an integer that fits, a text only a string.
// Record reads one record from an object, or from an array of its values in
// key order; unknown keys are ignored. Every message names the key or the
// form concerned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vexo::core::records::json {

using Value = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// Largest state file the core reads; anything bigger is not one of ours.
inline constexpr std::size_t kMaxStateFileBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxDepth = 64;

// One step from a container to a value in it: a member name or an index.
struct PathStep {
  bool is_index = false;
  std::size_t index = 0;
  std::string key;
};
using Path = std::span<const PathStep>;

struct ParseOptions {
  std::size_t max_bytes = kMaxStateFileBytes;
  std::size_t max_depth = kMaxDepth;
  // True for the path of an object whose member names are data (a map): a
  // name given twice there keeps the later value. Every other object fails
  // on a repeated key.
  std::function<bool(Path)> is_map;
};

Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The text of a document the core writes, compact (indent -1) or indented
// by `indent` spaces. A text in it that is not valid UTF-8 fails the write
// ("a text is not valid UTF-8") rather than giving a file or a body that
// the reader would then refuse. The plain Value keeps every object's keys
// in ascending byte order; the ordered one in their insertion order.
Result<std::string> dump_text(const Value& doc, int indent = -1);
Result<std::string> dump_text(const nlohmann::ordered_json& doc, int indent = -1);

// "null", "a boolean", "the integer 70000", "the number 1.5", "a string",
// "an array", "an object": for messages.
std::string describe(const Value& value);
bool is_null(const Value& value);

Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
// An integer in [0, max] / [min, max]; a number with a fraction or an
// exponent is not an integer.
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max);
Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max);

template <class T>
Result<T> read_integer(const Value& value) {
  if constexpr (std::numeric_limits<T>::is_signed) {
    auto v = read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  } else {
    auto v = read_unsigned(value, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  }
}
inline Result<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v); }
inline Result<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v); }
inline Result<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v); }
inline Result<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v); }

// The elements of an array (or the form error).
Result<std::vector<const Value*>> array_items(const Value& value);
// The members of an object in name order (or the form error).
Result<std::vector<std::pair<std::string, const Value*>>> object_members(const Value& value);

// A list whose elements `read` takes; the message names the failing index.
std::string element_error(std::size_t index, const std::string& inner);
template <class F>
auto read_list(const Value& value, F&& read) -> Result<std::vector<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  auto items = array_items(value);
  if (!items) return std::unexpected(items.error());
  std::vector<T> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = read(*(*items)[i]);
    if (!item) return std::unexpected(element_error(i, item.error()));
    out.push_back(*std::move(item));
  }
  return out;
}
Result<std::vector<std::string>> read_string_list(const Value& value);

// A map from member names to values that `read` takes.
std::string member_error(std::string_view name, const std::string& inner);
template <class F>
auto read_map(const Value& value, F&& read)
    -> Result<std::map<std::string, typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  auto members = object_members(value);
  if (!members) return std::unexpected(members.error());
  std::map<std::string, T> out;
  for (auto& [name, item_value] : *members) {
    auto item = read(*item_value);
    if (!item) return std::unexpected(member_error(name, item.error()));
    out.insert_or_assign(name, *std::move(item));
  }
  return out;
}

// An enumeration value: its name as a string ("auto"), or an object whose
// only key is the name with null as its value ({"auto": null}). Names are
// compared exactly. Gives the index of the name in `names`.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names);
template <class E>
Result<E> read_enum(const Value& value, std::span<const std::string_view> names) {
  auto index = read_variant(value, names);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// One record. Construct it over a value, then read each key into its field
// with required(), defaulted() or optional(); the first failure is kept and
// later reads do nothing. finish() gives that failure or nothing.
class Record {
 public:
  // `name` is the record's type name for messages; `keys` lists its keys in
  // declaration order (the order of the array form).
  Record(const Value& value, std::string_view name, std::span<const std::string_view> keys);

  // The value given for `key` (null included), or nullptr when absent.
  const Value* find(std::string_view key) const;
  bool failed() const { return failed_; }
  Result<void> finish() const;

  // The key must be present; its value is read as it is (null only where the
  // reader takes null).
  template <class T, class F>
  void required(std::string_view key, T& out, F&& read) {
    if (failed_) return;
    const Value* v = find(key);
    if (v == nullptr) return fail_missing(key);
    assign(key, out, read(*v));
  }
  // An absent key leaves `out` at the default it already holds; null is a
  // wrong form like any other.
  template <class T, class F>
  void defaulted(std::string_view key, T& out, F&& read) {
    if (failed_) return;
    const Value* v = find(key);
    if (v == nullptr) return;
    assign(key, out, read(*v));
  }
  // An absent key and an explicit null both leave `out` empty.
  template <class T, class F>
  void optional(std::string_view key, std::optional<T>& out, F&& read) {
    if (failed_) return;
    const Value* v = find(key);
    if (v == nullptr || is_null(*v)) {
      out.reset();
      return;
    }
    auto r = read(*v);
    if (!r) return fail(key, r.error());
    out = *std::move(r);
  }
  // Fails the record with `message` about `key` (for checks of a caller's own).
  void fail(std::string_view key, const std::string& message);

 private:
  template <class T, class R>
  void assign(std::string_view key, T& out, R&& r) {
    if (!r) return fail(key, r.error());
    out = *std::forward<R>(r);
  }
  void fail_missing(std::string_view key);

  std::string_view name_;
  std::span<const std::string_view> keys_;
  std::vector<const Value*> values_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace vexo::core::records::json
