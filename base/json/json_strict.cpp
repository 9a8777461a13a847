/*
 * Parses JSON text under limits and reads typed values out of the result, reporting failures as
 * text in a Result. parse checks the raw text, then runs nlohmann's SAX parser into Builder, which
 * assembles the tree and stops at the first event it refuses. The read functions each check the
 * form of one Value, and describe words what was found instead. Record matches a list of keys to
 * an object's members or an array's positions, keeps the first failure and hands it out in finish.
 */
#include "base/json/json_strict.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/debug_text.hpp"

namespace vexo::core::records::json {
namespace {

// Names from the document may hold anything; messages show them escaped.
std::string shown(std::string_view s) { return encoding::debug_quoted(s); }

// Builds the document from the parser's events, refusing a repeated key
// (outside maps) and nesting past the limit. The parser itself keeps an
// explicit stack, so a deep document cannot exhaust the call stack; the
// limit keeps the built value small and bounded.
class Builder {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}

  // Moves the tree out, so the builder is spent afterwards.
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  // The SAX interface requires this handler, though JSON text has no binary form.
  bool binary(Value::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    // Inside a map a repeated key passes, and since slot returns the same member again, the later
    // value replaces the earlier: {"a":1,"a":2} leaves 2.
    if (f.value->contains(k) && !f.map) {
      error_ = fmt::format("key {} given twice", shown(k));
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The quoted input after "last read" may be anything, invalid UTF-8 or
    // a secret included; the position says enough.
    std::string text(what);
    // Cuts the quoted input but keeps the parser's hint: "...; last read: '1x'; expected '}'"
    // becomes "...; expected '}'". rfind takes the last match, so the same words inside the quoted
    // input do not end the cut early.
    if (auto cut = text.find("; last read: '"); cut != std::string::npos) {
      auto expected = text.rfind("'; expected ");
      text = text.substr(0, cut) + (expected != std::string::npos && expected > cut ? text.substr(expected + 1) : "");
    }
    error_ = std::move(text);
    return false;
  }

 private:
  struct Frame {
    // Points into the tree under root_. A container gains no element while a child of it is open,
    // so its storage does not move and the child's pointer stays valid.
    Value* value;
    bool map;
    std::string key;  // the member being read, in an object
  };

  // Where the next value goes: the root, the current member, or the end of
  // the current array.
  Value* slot() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.value->is_object()) return &(*f.value)[f.key];
    // Each call appends a null placeholder for the caller to overwrite, so slot may be called just
    // once per value.
    f.value->push_back(Value());
    return &f.value->back();
  }

  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Value::value_t type) {
    // Counts the containers already open: with a limit of 2, [[1]] passes and a third opening
    // bracket fails.
    if (frames_.size() >= options_.max_depth) {
      error_ = fmt::format("nesting deeper than {} levels", options_.max_depth);
      return false;
    }
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      PathStep step;
      if (parent.value->is_object()) {
        step.key = parent.key;
      } else {
        step.is_index = true;
        // The step is built before slot appends the new element, so the current size is that
        // element's index: the third element sees 2.
        step.index = parent.value->size();
      }
      path_.push_back(std::move(step));
    }
    Value* v = slot();
    *v = Value(type);
    // Asked after the step is pushed, so the path names the new object itself; for the root it is
    // empty. Without a callback no object counts as a map.
    bool map = type == Value::value_t::object && options_.is_map && options_.is_map(Path(path_));
    frames_.push_back(Frame{v, map, {}});
    return true;
  }

  bool close() {
    // The root has no step of its own, so path_ stays one shorter than frames_ while a container
    // is open.
    if (frames_.size() > 1) path_.pop_back();
    frames_.pop_back();
    return true;
  }

  // Held by reference, so the options have to outlive the builder; parse keeps both within one
  // call.
  const ParseOptions& options_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<PathStep> path_;  // steps from the root to the innermost container
  std::string error_;
};


}  // namespace

namespace {

template <class Doc>
Result<std::string> dump_strict(const Doc& doc, int indent) {
  try {
    // By default nlohmann's dump throws on a string that is not valid UTF-8; the catch turns that
    // into an error result.
    return doc.dump(indent);
  } catch (const std::exception&) {
    return std::unexpected(std::string("a text is not valid UTF-8"));
  }
}

}  // namespace

Result<std::string> dump_text(const Value& doc, int indent) { return dump_strict(doc, indent); }
Result<std::string> dump_text(const nlohmann::ordered_json& doc, int indent) { return dump_strict(doc, indent); }

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // Size comes first, so an oversized text is refused before it is scanned.
  if (text.size() > options.max_bytes) {
    return std::unexpected(
        fmt::format("document of {} bytes is larger than the limit of {} bytes", text.size(), options.max_bytes));
  }
  // nlohmann's parser would skip this mark silently, so it has to be refused here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark before the document"));
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // hide whatever follows it. JSON has no place for a raw NUL at all.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in the document"));
  Builder builder(options);
  bool ok = false;
  try {
    // Strict mode demands that the whole text be one document, so "1 2" fails. A handler that
    // returns false also ends the parse with false, with its reason left in the builder.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("JSON read failed: {}", e.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  }
  return builder.take();
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "the boolean true" : "the boolean false";
    case Value::value_t::number_integer:
      return fmt::format("the integer {}", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("the integer {}", v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("the number {}", v.dump());
    case Value::value_t::string:
      // Strings, arrays and objects are named by kind only, which keeps their contents out of
      // messages; numbers and booleans are shown.
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "a value of no JSON form";
  }
}

bool is_null(const Value& v) { return v.is_null(); }

namespace {
std::string wrong_form(std::string_view expected, const Value& v) {
  return fmt::format("expected {}, found {}", expected, describe(v));
}
}  // namespace

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_form("a boolean", v));
  return v.get<bool>();
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(wrong_form("a string", v));
  return v.get<std::string>();
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max) {
  // This test has to come first, because is_number_integer is also true for unsigned values. With
  // a max of 255, 300 gives "the integer 300 is out of range 0..=255".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected(fmt::format("the integer {} is out of range 0..={}", n, max));
  }
  if (v.is_number_integer()) {  // negative
    return std::unexpected(fmt::format("the integer {} is out of range 0..={}", v.get<std::int64_t>(), max));
  }
  return std::unexpected(wrong_form("an integer", v));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (max >= 0 && n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
    return std::unexpected(fmt::format("the integer {} is out of range {}..={}", n, min, max));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) return n;
    return std::unexpected(fmt::format("the integer {} is out of range {}..={}", n, min, max));
  }
  return std::unexpected(wrong_form("an integer", v));
}

Result<std::vector<const Value*>> array_items(const Value& v) {
  if (!v.is_array()) return std::unexpected(wrong_form("an array", v));
  std::vector<const Value*> out;
  out.reserve(v.size());
  // The pointers refer into v, so v has to outlive the list and stay unchanged while it is used.
  for (const auto& item : v) out.push_back(&item);
  return out;
}

Result<std::vector<std::pair<std::string, const Value*>>> object_members(const Value& v) {
  if (!v.is_object()) return std::unexpected(wrong_form("an object", v));
  std::vector<std::pair<std::string, const Value*>> out;
  out.reserve(v.size());
  // Names are copied, but the values are pointers into v with the same lifetime rule as in
  // array_items.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), &it.value());
  return out;
}

std::string element_error(std::size_t index, const std::string& inner) {
  return fmt::format("element {}: {}", index, inner);
}

std::string member_error(std::string_view name, const std::string& inner) {
  return fmt::format("{}: {}", shown(name), inner);
}

Result<std::vector<std::string>> read_string_list(const Value& v) { return read_list(v, read_string); }

// Takes a variant either as "name" or as {"name": null} and returns its index in names. An object
// with a second member or a non-null value is refused.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // key() returns a reference to the key stored in the object, so the pointer stays good after
    // the temporary iterator is gone.
    name = &v.begin().key();
  } else {
    return std::unexpected(wrong_form("a variant name", v));
  }
  auto it = std::find(names.begin(), names.end(), std::string_view(*name));
  if (it == names.end()) {
    std::string expected;
    for (auto n : names) expected += (expected.empty() ? "" : ", ") + shown(n);
    return std::unexpected(fmt::format("unknown variant {}, expected one of {}", shown(*name), expected));
  }
  return static_cast<std::size_t>(it - names.begin());
}

// values_ runs parallel to keys_, with a null pointer for a key that was not given. The other
// entries point into value, which has to outlive the record.
Record::Record(const Value& value, std::string_view name, std::span<const std::string_view> keys)
    : name_(name), keys_(keys), values_(keys.size(), nullptr) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      auto it = value.find(std::string(keys_[i]));
      if (it != value.end()) values_[i] = &*it;
    }
  } else if (value.is_array()) {
    // A shorter array is accepted: two values for three keys leave the third slot null, just like
    // an absent key in an object.
    if (value.size() > keys_.size()) {
      failed_ = true;
      error_ = fmt::format("{} given as an array of {} values; it has {} keys", name_, value.size(), keys_.size());
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) values_[i] = &value[i];
  } else {
    failed_ = true;
    error_ = wrong_form(fmt::format("{} (an object or an array)", name_), value);
  }
}

// Null means the key is absent or not in the table. A key given as JSON null yields a real pointer
// to a null Value, so the two cases stay distinct.
const Value* Record::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return values_[i];
  }
  return nullptr;
}

// Failures surface only here, so call it after the fields are read and before the filled members
// are used.
Result<void> Record::finish() const {
  if (failed_) return std::unexpected(error_);
  return {};
}

void Record::fail(std::string_view key, const std::string& message) {
  // The first failure wins, so the message names the earliest problem and not one that followed
  // from it.
  if (failed_) return;
  failed_ = true;
  error_ = fmt::format("{}: {}", key, message);
}

void Record::fail_missing(std::string_view key) {
  // A refused constructor leaves every slot null, so without this guard a missing-key message
  // could replace the real reason.
  if (failed_) return;
  failed_ = true;
  error_ = fmt::format("missing key {}", shown(key));
}

}  // namespace vexo::core::records::json
