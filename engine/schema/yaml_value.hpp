#pragma once
// The strict YAML value layer of the engine configuration.
//
// parse_yaml() turns one YAML document into a YamlValue tree (anchors and
// aliases expanded, positions kept); expand_merge_keys() applies "<<".
// Plain scalars resolve by the YAML 1.2 core schema only: "off" and "yes"
// are text, and a quoted scalar is always text.
//
// The typed readers take a value only in its own form and width; Record
// reads one record's keys (with aliases, the optional list form and the
// repeated-key checks) into slots that the typed readers then take. Every
// message names the key or the form concerned; none quotes the document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::engine::schema {

// A position in the document, 1-based.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Mark&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<Mark> mark;
  bool operator==(const ReadError&) const = default;
};
// "MESSAGE at line L, column C" (or just the message).
std::string format_read_error(const ReadError& error);

template <class T>
using ReadResult = std::expected<T, ReadError>;

enum class YamlKind : std::uint8_t { Null, Scalar, Sequence, Mapping };
// Plain is the only style that the core schema resolves; every other style
// (single or double quoted, literal, folded) is text.
enum class ScalarStyle : std::uint8_t { Plain, Quoted };
// What a scalar is under the core schema.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, Text };

struct YamlEntry;

class YamlValue {
 public:
  YamlValue() = default;  // null
  static YamlValue null(Mark mark = {});
  static YamlValue scalar(std::string text, ScalarStyle style = ScalarStyle::Plain, Mark mark = {},
                          std::string tag = {});
  // A quoted scalar: always text.
  static YamlValue text(std::string text, Mark mark = {});
  static YamlValue sequence(Mark mark = {});
  static YamlValue sequence(std::vector<YamlValue> items, Mark mark = {});
  static YamlValue mapping(Mark mark = {});
  static YamlValue mapping(std::vector<YamlEntry> entries, Mark mark = {});

  // Copy, move and destruction never recurse, however deep the tree.
  YamlValue(const YamlValue& other);
  YamlValue(YamlValue&& other) noexcept;
  YamlValue& operator=(const YamlValue& other);
  YamlValue& operator=(YamlValue&& other) noexcept;
  ~YamlValue();

  YamlKind kind() const { return kind_; }
  Mark mark() const { return mark_; }
  void set_mark(Mark mark) { mark_ = mark; }
  bool is_null() const { return kind_ == YamlKind::Null; }
  bool is_scalar() const { return kind_ == YamlKind::Scalar; }
  bool is_sequence() const { return kind_ == YamlKind::Sequence; }
  bool is_mapping() const { return kind_ == YamlKind::Mapping; }

  // Scalars: the text as written (after YAML's own unescaping), the style
  // and the explicit tag ("" when none; "tag:yaml.org,2002:str" for "!!str").
  const std::string& scalar_text() const { return text_; }
  ScalarStyle style() const { return style_; }
  bool is_plain() const { return style_ == ScalarStyle::Plain; }
  const std::string& tag() const { return tag_; }
  // Null for the null kind; Text for sequences and mappings too (callers
  // check kind() first).
  ScalarType scalar_type() const;
  // True for a scalar that resolves to text (quoted, or plain and none of
  // null, flag or number).
  bool is_text() const { return kind_ == YamlKind::Scalar && scalar_type() == ScalarType::Text; }

  const std::vector<YamlValue>& items() const { return items_; }
  std::vector<YamlValue>& items() { return items_; }
  const std::vector<YamlEntry>& entries() const { return entries_; }
  std::vector<YamlEntry>& entries() { return entries_; }

  // Mapping: the value of the first entry whose key is the scalar `key`.
  const YamlValue* find(std::string_view key) const;

  // "null", "a flag", "an integer", "a negative integer", "a fractional
  // number", "a text", "a sequence", "a mapping": for messages. Never the
  // scalar's own text, which may be a secret.
  std::string describe() const;

 private:
  YamlKind kind_ = YamlKind::Null;
  ScalarStyle style_ = ScalarStyle::Plain;
  Mark mark_;
  std::string text_;
  std::string tag_;
  std::vector<YamlValue> items_;
  std::vector<YamlEntry> entries_;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// ---------------------------------------------------------------- parsing

inline constexpr std::size_t kDefaultMaxDepth = 128;
inline constexpr std::size_t kDefaultMaxAliasNodes = 1'000'000;

struct ParseLimits {
  // Nesting of sequences and mappings, aliases included.
  std::size_t max_depth = kDefaultMaxDepth;
  // Nodes that alias expansion and merge keys may copy, in total.
  std::size_t max_alias_nodes = kDefaultMaxAliasNodes;
};

// One document (an empty text or only comments is null). Refuses several
// documents, a mapping holding the same scalar key twice, undefined
// aliases, and inputs over the limits. Errors carry the position.
ReadResult<YamlValue> parse_yaml(std::string_view text, const ParseLimits& limits = {});

// Applies every plain "<<" key (a mapping, or a list of mappings of which
// earlier ones win) throughout the tree; keys of the mapping itself win over
// merged ones and merged keys never count as repeated.
ReadResult<void> expand_merge_keys(YamlValue& value, const ParseLimits& limits = {});

// ---------------------------------------------------------------- scalars

// Core-schema readings of one plain scalar text.
bool parse_core_null(std::string_view text);
std::optional<bool> parse_core_bool(std::string_view text);
// Decimal with optional sign, "0o" octal, "0x" hex. Fails (nullopt) on
// other texts; `overflow` is set when the text is an integer out of range.
std::optional<std::int64_t> parse_core_signed(std::string_view text, bool* overflow = nullptr);
std::optional<std::uint64_t> parse_core_unsigned(std::string_view text, bool* overflow = nullptr);
std::optional<double> parse_core_float(std::string_view text);
ScalarType resolve_plain(std::string_view text);

// ---------------------------------------------------------------- typed readers
// Each refuses every other form with a message naming the expected one;
// the error's mark is the value's position.

ReadResult<std::string> read_text(const YamlValue& value);
ReadResult<bool> read_flag(const YamlValue& value);
// An integer in [0, max] / [min, max]; `form` names the width in messages
// ("an unsigned 16-bit integer"). A float, a quoted number, a flag refuse.
ReadResult<std::uint64_t> read_unsigned(const YamlValue& value, std::uint64_t max, std::string_view form);
ReadResult<std::int64_t> read_signed(const YamlValue& value, std::int64_t min, std::int64_t max, std::string_view form);
ReadResult<std::uint8_t> read_u8(const YamlValue& value);
ReadResult<std::uint16_t> read_u16(const YamlValue& value);
ReadResult<std::uint32_t> read_u32(const YamlValue& value);
ReadResult<std::uint64_t> read_u64(const YamlValue& value);
ReadResult<std::int8_t> read_i8(const YamlValue& value);
ReadResult<std::int16_t> read_i16(const YamlValue& value);
ReadResult<std::int32_t> read_i32(const YamlValue& value);
ReadResult<std::int64_t> read_i64(const YamlValue& value);
// An integer or a float (plain), as a double.
ReadResult<double> read_f64(const YamlValue& value);

// The items of a sequence, or the form error.
ReadResult<std::span<const YamlValue>> read_sequence(const YamlValue& value);
// The error of item `index` of a list: "[3]: MESSAGE", position kept.
ReadError item_error(std::size_t index, ReadError inner);

template <class F>
using ReaderValue = typename std::invoke_result_t<F&, const YamlValue&>::value_type;

template <class F>
ReadResult<std::vector<ReaderValue<F>>> read_list(const YamlValue& value, F&& read) {
  auto items = read_sequence(value);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ReaderValue<F>> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = read((*items)[i]);
    if (!item) return std::unexpected(item_error(i, std::move(item.error())));
    out.push_back(std::move(*item));
  }
  return out;
}
ReadResult<std::vector<std::string>> read_text_list(const YamlValue& value);
ReadResult<std::vector<std::uint16_t>> read_u16_list(const YamlValue& value);
ReadResult<std::vector<std::uint32_t>> read_u32_list(const YamlValue& value);
ReadResult<std::vector<std::uint64_t>> read_u64_list(const YamlValue& value);

// The entries of a mapping whose keys are text, in document order.
ReadResult<std::vector<std::pair<std::string, const YamlValue*>>> read_mapping(const YamlValue& value);
// The error of the value under `key`: "`KEY`: MESSAGE", position kept.
ReadError key_error(std::string_view key, ReadError inner);
// A mapping of text to text (a key given twice fails).
ReadResult<std::map<std::string, std::string>> read_text_map(const YamlValue& value);

// ---------------------------------------------------------------- text-or-number forms

// Text, an unsigned integer, or (StrOrNum only) any other value.
struct TextOrNumber {
  enum class Form : std::uint8_t { Text, Number, Other };
  Form form = Form::Text;
  std::string text;          // Form::Text
  std::uint64_t number = 0;  // Form::Number
  Mark mark;                 // where the value stood
  bool is_text() const { return form == Form::Text; }
  bool is_number() const { return form == Form::Number; }
  bool is_other() const { return form == Form::Other; }
  bool operator==(const TextOrNumber& o) const { return form == o.form && text == o.text && number == o.number; }
};
// Text or unsigned integer; the text is afterwards read as a decimal u64.
struct StringOrNum : TextOrNumber {};
// Text or unsigned integer, kept as given.
struct Raw : TextOrNumber {};
// Text or unsigned integer, kept as given.
struct StrOrInt : TextOrNumber {};
// Text, unsigned integer, or any other value (Form::Other).
struct StrOrNum : TextOrNumber {};
// Unsigned 32-bit integer (tried first) or text.
struct StringOrInt : TextOrNumber {};

ReadResult<StringOrNum> read_string_or_num(const YamlValue& value);
ReadResult<Raw> read_raw(const YamlValue& value);
ReadResult<StrOrInt> read_str_or_int(const YamlValue& value);
ReadResult<StrOrNum> read_str_or_num(const YamlValue& value);
ReadResult<StringOrInt> read_string_or_int(const YamlValue& value);
// The number of a StringOrNum: the number, or its text read as a decimal
// u64 without trimming (the text-to-number error otherwise).
ReadResult<std::uint64_t> string_or_num_value(const StringOrNum& value);
// The text-to-number reader: decimal digits with an optional "+", no
// white space, within [0, max]. "invalid digit found in string",
// "cannot parse integer from empty string", "number too large to fit in
// target type".
ReadResult<std::uint64_t> parse_decimal_unsigned(std::string_view text, std::uint64_t max);

// ---------------------------------------------------------------- records

// One key of a record's table, in key order (the order of the list form).
struct RecordKey {
  std::string_view key;
  // Other names that fill the same field ("" ends the list).
  std::array<std::string_view, 2> aliases{};
  // In the list form the value may be left out (the table gives a default).
  bool has_default = false;
};

struct RecordOptions {
  // Also accept a list of the values in key order.
  bool sequence_form = false;
  // A key the table does not list fails the read (AmneziaWgOption).
  bool refuse_unknown = false;
  // A null value reads as an empty mapping (every key at its default).
  bool null_is_empty = true;
};

// The keys of one record read into slots. Open it with read(), then take
// each field with required(), optional() or value_or(); an explicit null
// counts as absent. `name` and `keys` must outlive the Record (a literal
// and a static table).
class Record {
 public:
  static ReadResult<Record> read(const YamlValue& value, std::string_view name, std::span<const RecordKey> keys,
                                 RecordOptions options = {});
  // The slots point into the value, which must outlive the Record.
  static ReadResult<Record> read(YamlValue&& value, std::string_view name, std::span<const RecordKey> keys,
                                 RecordOptions options = {}) = delete;

  std::string_view name() const { return name_; }
  Mark mark() const { return mark_; }
  bool from_sequence() const { return from_sequence_; }
  // The value given for `key` (a key of the table, by its main name), or
  // nullptr when absent or null.
  const YamlValue* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // The value as written, an explicit null included; nullptr when absent.
  const YamlValue* written(std::string_view key) const;

  // "missing field `KEY`", at the record's position.
  ReadError missing(std::string_view key) const;
  // `inner` prefixed with the key, its position kept (or the slot's).
  ReadError field_error(std::string_view key, ReadError inner) const;
  // A message about the key's value, at the value's position.
  ReadError fail(std::string_view key, std::string message) const;

  template <class F>
  ReadResult<ReaderValue<F>> required(std::string_view key, F&& read) const {
    const YamlValue* v = get(key);
    if (v == nullptr) return std::unexpected(missing(key));
    auto r = read(*v);
    if (!r) return std::unexpected(field_error(key, std::move(r.error())));
    return std::move(*r);
  }
  template <class F>
  ReadResult<std::optional<ReaderValue<F>>> optional(std::string_view key, F&& read) const {
    const YamlValue* v = get(key);
    if (v == nullptr) return std::optional<ReaderValue<F>>{};
    auto r = read(*v);
    if (!r) return std::unexpected(field_error(key, std::move(r.error())));
    return std::optional<ReaderValue<F>>(std::move(*r));
  }
  template <class F, class D>
  ReadResult<ReaderValue<F>> value_or(std::string_view key, F&& read, D&& fallback) const {
    const YamlValue* v = get(key);
    if (v == nullptr) return ReaderValue<F>(std::forward<D>(fallback));
    auto r = read(*v);
    if (!r) return std::unexpected(field_error(key, std::move(r.error())));
    return std::move(*r);
  }

 private:
  Record() = default;
  std::size_t index_of(std::string_view key) const;

  std::string_view name_;
  std::span<const RecordKey> keys_;
  std::vector<const YamlValue*> slots_;
  std::vector<const YamlValue*> written_;
  Mark mark_;
  bool from_sequence_ = false;
};

}  // namespace vexo::engine::schema
