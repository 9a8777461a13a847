#include "engine/schema/yaml_value.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/encoding/hex.hpp"

namespace vexo::engine::schema {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

// Moves the children of `v` to the end of `out` and leaves `v` childless.
void drain_children(std::vector<YamlValue>& items, std::vector<YamlEntry>& entries, std::vector<YamlValue>& out) {
  for (auto& item : items) out.push_back(std::move(item));
  for (auto& entry : entries) {
    out.push_back(std::move(entry.key));
    out.push_back(std::move(entry.value));
  }
  items.clear();
  entries.clear();
}

ReadError error_at(std::string message, Mark mark) { return ReadError{std::move(message), mark}; }

}  // namespace

// ---------------------------------------------------------------- ReadError

std::string format_read_error(const ReadError& error) {
  if (!error.mark) return error.message;
  return fmt::format("{} at line {}, column {}", error.message, error.mark->line, error.mark->column);
}

// ---------------------------------------------------------------- YamlValue

YamlValue YamlValue::null(Mark mark) {
  YamlValue v;
  v.mark_ = mark;
  return v;
}

YamlValue YamlValue::scalar(std::string text, ScalarStyle style, Mark mark, std::string tag) {
  YamlValue v;
  v.kind_ = YamlKind::Scalar;
  v.style_ = style;
  v.mark_ = mark;
  v.text_ = std::move(text);
  v.tag_ = std::move(tag);
  return v;
}

YamlValue YamlValue::text(std::string text, Mark mark) { return scalar(std::move(text), ScalarStyle::Quoted, mark); }

YamlValue YamlValue::sequence(Mark mark) { return sequence(std::vector<YamlValue>{}, mark); }

YamlValue YamlValue::sequence(std::vector<YamlValue> items, Mark mark) {
  YamlValue v;
  v.kind_ = YamlKind::Sequence;
  v.mark_ = mark;
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping(Mark mark) { return mapping(std::vector<YamlEntry>{}, mark); }

YamlValue YamlValue::mapping(std::vector<YamlEntry> entries, Mark mark) {
  YamlValue v;
  v.kind_ = YamlKind::Mapping;
  v.mark_ = mark;
  v.entries_ = std::move(entries);
  return v;
}

YamlValue::YamlValue(const YamlValue& other)
    : kind_(other.kind_), style_(other.style_), mark_(other.mark_), text_(other.text_), tag_(other.tag_) {
  // Depth-first with an explicit stack: every destination is sized before
  // its children are pushed, so the pointers stay valid.
  std::vector<std::pair<const YamlValue*, YamlValue*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (!src->items_.empty()) {
      dst->items_.resize(src->items_.size());
      for (std::size_t i = 0; i < src->items_.size(); ++i) {
        const YamlValue& s = src->items_[i];
        YamlValue& d = dst->items_[i];
        d.kind_ = s.kind_;
        d.style_ = s.style_;
        d.mark_ = s.mark_;
        d.text_ = s.text_;
        d.tag_ = s.tag_;
        work.emplace_back(&s, &d);
      }
    }
    if (!src->entries_.empty()) {
      dst->entries_.resize(src->entries_.size());
      for (std::size_t i = 0; i < src->entries_.size(); ++i) {
        for (int part = 0; part < 2; ++part) {
          const YamlValue& s = part == 0 ? src->entries_[i].key : src->entries_[i].value;
          YamlValue& d = part == 0 ? dst->entries_[i].key : dst->entries_[i].value;
          d.kind_ = s.kind_;
          d.style_ = s.style_;
          d.mark_ = s.mark_;
          d.text_ = s.text_;
          d.tag_ = s.tag_;
          work.emplace_back(&s, &d);
        }
      }
    }
  }
}

YamlValue::YamlValue(YamlValue&& other) noexcept
    : kind_(other.kind_),
      style_(other.style_),
      mark_(other.mark_),
      text_(std::move(other.text_)),
      tag_(std::move(other.tag_)),
      items_(std::move(other.items_)),
      entries_(std::move(other.entries_)) {
  other.kind_ = YamlKind::Null;
  other.items_.clear();
  other.entries_.clear();
}

YamlValue& YamlValue::operator=(const YamlValue& other) {
  if (this != &other) {
    YamlValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

YamlValue& YamlValue::operator=(YamlValue&& other) noexcept {
  if (this != &other) {
    // Take the old children apart without recursion before replacing them.
    YamlValue old;
    old.items_ = std::move(items_);
    old.entries_ = std::move(entries_);
    kind_ = other.kind_;
    style_ = other.style_;
    mark_ = other.mark_;
    text_ = std::move(other.text_);
    tag_ = std::move(other.tag_);
    items_ = std::move(other.items_);
    entries_ = std::move(other.entries_);
    other.kind_ = YamlKind::Null;
    other.items_.clear();
    other.entries_.clear();
  }
  return *this;
}

YamlValue::~YamlValue() {
  if (items_.empty() && entries_.empty()) return;
  // Children are moved to a work list and taken apart there one by one, so
  // no destructor runs more than one level deep.
  std::vector<YamlValue> work;
  drain_children(items_, entries_, work);
  while (!work.empty()) {
    YamlValue node = std::move(work.back());
    work.pop_back();
    drain_children(node.items_, node.entries_, work);
  }
}

ScalarType YamlValue::scalar_type() const {
  if (kind_ == YamlKind::Null) return ScalarType::Null;
  if (kind_ != YamlKind::Scalar) return ScalarType::Text;
  if (!tag_.empty()) {
    if (tag_ == kStrTag || tag_ == "!") return ScalarType::Text;
    ScalarType wanted = ScalarType::Text;
    if (tag_ == kNullTag) wanted = ScalarType::Null;
    if (tag_ == kBoolTag) wanted = ScalarType::Bool;
    if (tag_ == kIntTag) wanted = ScalarType::Int;
    if (tag_ == kFloatTag) wanted = ScalarType::Float;
    if (wanted != ScalarType::Text) {
      // An explicit core tag on a text that does not fit it stays text.
      ScalarType found = resolve_plain(text_);
      if (found == wanted) return found;
      if (wanted == ScalarType::Float && found == ScalarType::Int) return ScalarType::Float;
      return ScalarType::Text;
    }
  }
  if (style_ != ScalarStyle::Plain) return ScalarType::Text;
  return resolve_plain(text_);
}

const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key.kind_ == YamlKind::Scalar && entry.key.text_ == key) return &entry.value;
  }
  return nullptr;
}

std::string YamlValue::describe() const {
  switch (kind_) {
    case YamlKind::Null:
      return "null";
    case YamlKind::Sequence:
      return "a sequence";
    case YamlKind::Mapping:
      return "a mapping";
    case YamlKind::Scalar:
      break;
  }
  switch (scalar_type()) {
    case ScalarType::Null:
      return "null";
    case ScalarType::Bool:
      return "a flag";
    case ScalarType::Int:
      return parse_core_signed(text_).value_or(0) < 0 ? "a negative integer" : "an integer";
    case ScalarType::Float:
      return "a fractional number";
    case ScalarType::Text:
      break;
  }
  return "a text";
}

// ---------------------------------------------------------------- core schema

bool parse_core_null(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> parse_core_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

namespace {

struct CoreInt {
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
};


std::optional<CoreInt> parse_core_int(std::string_view t) {
  CoreInt out;
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    base = t[1] == 'o' ? 8 : 16;
    t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    int d = encoding::hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      out.overflow = true;
    } else {
      out.magnitude = out.magnitude * base + static_cast<unsigned>(d);
    }
  }
  return out;
}

bool is_core_float_text(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

}  // namespace

std::optional<std::int64_t> parse_core_signed(std::string_view text, bool* overflow) {
  if (overflow) *overflow = false;
  auto v = parse_core_int(text);
  if (!v) return std::nullopt;
  constexpr auto kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v->overflow || v->magnitude > kMaxPos + (v->negative ? 1 : 0)) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  if (v->negative) {
    if (v->magnitude == kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v->magnitude);
  }
  return static_cast<std::int64_t>(v->magnitude);
}

std::optional<std::uint64_t> parse_core_unsigned(std::string_view text, bool* overflow) {
  if (overflow) *overflow = false;
  auto v = parse_core_int(text);
  if (!v) return std::nullopt;
  if (v->negative && (v->magnitude != 0 || v->overflow)) return std::nullopt;
  if (v->overflow) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  return v->magnitude;
}

std::optional<double> parse_core_float(std::string_view t) {
  if (!is_core_float_text(t)) {
    // Integers are numbers too.
    if (auto i = parse_core_int(t)) {
      double m = i->overflow ? std::numeric_limits<double>::infinity() : static_cast<double>(i->magnitude);
      return i->negative ? -m : m;
    }
    return std::nullopt;
  }
  bool negative = !t.empty() && t[0] == '-';
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.size() == 4 && body[0] == '.' && (body[1] == 'i' || body[1] == 'I')) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body.size() == 4 && body[0] == '.' && (body[1] == 'n' || body[1] == 'N')) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

ScalarType resolve_plain(std::string_view text) {
  if (parse_core_null(text)) return ScalarType::Null;
  if (parse_core_bool(text)) return ScalarType::Bool;
  if (parse_core_int(text)) return ScalarType::Int;
  if (is_core_float_text(text)) return ScalarType::Float;
  return ScalarType::Text;
}

// ---------------------------------------------------------------- parsing

namespace {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

struct ParserHandle {
  yaml_parser_t parser;
  bool ok = false;
  ParserHandle() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserHandle() {
    if (ok) yaml_parser_delete(&parser);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event;
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

ReadError parser_error(const yaml_parser_t& p) {
  std::string message = p.problem != nullptr ? p.problem : "unreadable YAML";
  if (p.error == YAML_MEMORY_ERROR) return ReadError{"the YAML reader ran out of memory", std::nullopt};
  if (p.error == YAML_READER_ERROR) {
    // Encoding problems have only a byte offset.
    return ReadError{fmt::format("{} at byte {}", message, p.problem_offset), std::nullopt};
  }
  if (p.context != nullptr) message = fmt::format("{} {}", message, p.context);
  return ReadError{std::move(message), to_mark(p.problem_mark)};
}

// Nodes in a tree, without recursion.
std::size_t count_nodes(const YamlValue& root) {
  std::size_t count = 0;
  std::vector<const YamlValue*> work{&root};
  while (!work.empty()) {
    const YamlValue* v = work.back();
    work.pop_back();
    ++count;
    for (const auto& item : v->items()) work.push_back(&item);
    for (const auto& entry : v->entries()) {
      work.push_back(&entry.key);
      work.push_back(&entry.value);
    }
  }
  return count;
}

// What makes two mapping keys the same key: the resolved type and the text.
std::string key_identity(const YamlValue& key) {
  std::string id;
  id.reserve(key.scalar_text().size() + 1);
  id.push_back(static_cast<char>('0' + static_cast<int>(key.scalar_type())));
  id += key.scalar_text();
  return id;
}

bool is_merge_key(const YamlValue& key) {
  return key.is_scalar() && key.is_plain() && key.scalar_text() == "<<" && key.tag().empty();
}

// Fails on a scalar key given twice in one mapping.
ReadResult<void> check_repeated_keys(const std::vector<YamlEntry>& entries) {
  if (entries.size() < 2) return {};
  if (entries.size() <= 16) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const YamlValue& k = entries[i].key;
      if (!k.is_scalar()) continue;
      for (std::size_t j = 0; j < i; ++j) {
        const YamlValue& o = entries[j].key;
        if (o.is_scalar() && o.scalar_text() == k.scalar_text() && o.scalar_type() == k.scalar_type()) {
          return std::unexpected(error_at(fmt::format("duplicate key `{}`", k.scalar_text()), k.mark()));
        }
      }
    }
    return {};
  }
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!entry.key.is_scalar()) continue;
    if (!seen.insert(key_identity(entry.key)).second) {
      return std::unexpected(error_at(fmt::format("duplicate key `{}`", entry.key.scalar_text()), entry.key.mark()));
    }
  }
  return {};
}

struct Frame {
  YamlValue node;
  std::string anchor;
  std::optional<YamlValue> pending_key;
  std::size_t height = 1;  // of the node so far: 1 + the tallest child
};

struct Anchor {
  YamlValue node;
  std::size_t height = 0;
  std::size_t nodes = 0;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseLimits& limits) : limits_(limits) {}

  ReadResult<void> start_collection(YamlValue node, std::string anchor) {
    if (stack_.size() + 1 > limits_.max_depth) {
      return std::unexpected(
          error_at(fmt::format("the document nests deeper than {} levels", limits_.max_depth), node.mark()));
    }
    stack_.push_back(Frame{std::move(node), std::move(anchor), std::nullopt, 1});
    return {};
  }

  ReadResult<void> end_collection() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.node.is_mapping()) {
      if (auto ok = check_repeated_keys(frame.node.entries()); !ok) return ok;
    }
    return add(std::move(frame.node), std::move(frame.anchor), frame.height);
  }

  ReadResult<void> scalar(YamlValue node, std::string anchor) { return add(std::move(node), std::move(anchor), 0); }

  ReadResult<void> alias(const std::string& name, Mark mark) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return std::unexpected(error_at(fmt::format("unknown anchor `{}`", name), mark));
    }
    const Anchor& anchor = it->second;
    if (stack_.size() + anchor.height > limits_.max_depth) {
      return std::unexpected(
          error_at(fmt::format("the document nests deeper than {} levels", limits_.max_depth), mark));
    }
    if (!spend(anchor.nodes)) return std::unexpected(budget_error(mark));
    YamlValue copy(anchor.node);
    copy.set_mark(mark);
    return add(std::move(copy), {}, anchor.height);
  }

  bool has_root() const { return root_.has_value(); }
  YamlValue take_root() { return root_ ? std::move(*root_) : YamlValue(); }

 private:
  bool spend(std::size_t nodes) {
    if (nodes > limits_.max_alias_nodes - copied_) return false;
    copied_ += nodes;
    return true;
  }
  ReadError budget_error(Mark mark) const {
    return error_at(fmt::format("aliases expand the document beyond {} nodes", limits_.max_alias_nodes), mark);
  }

  ReadResult<void> add(YamlValue node, std::string anchor, std::size_t height) {
    if (!anchor.empty()) {
      // The stored copy counts against the same budget as alias copies.
      std::size_t nodes = count_nodes(node);
      if (!spend(nodes)) return std::unexpected(budget_error(node.mark()));
      anchors_.insert_or_assign(std::move(anchor), Anchor{node, height, nodes});
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& top = stack_.back();
    top.height = std::max(top.height, height + 1);
    if (top.node.is_sequence()) {
      top.node.items().push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node.entries().push_back(YamlEntry{std::move(*top.pending_key), std::move(node)});
      top.pending_key.reset();
    }
    return {};
  }

  const ParseLimits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::optional<YamlValue> root_;
  std::size_t copied_ = 0;
};

std::string c_text(const yaml_char_t* p) { return p != nullptr ? reinterpret_cast<const char*>(p) : ""; }

}  // namespace

ReadResult<YamlValue> parse_yaml(std::string_view text, const ParseLimits& limits) {
  ParserHandle handle;
  if (!handle.ok) return std::unexpected(ReadError{"the YAML reader could not start", std::nullopt});
  yaml_parser_t& parser = handle.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  TreeBuilder builder(limits);
  std::size_t documents = 0;
  EventHandle ev;
  for (;;) {
    ev.reset();
    if (yaml_parser_parse(&parser, &ev.event) == 0) return std::unexpected(parser_error(parser));
    ev.live = true;
    const yaml_event_t& e = ev.event;
    Mark mark = to_mark(e.start_mark);
    ReadResult<void> step;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return builder.take_root();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return std::unexpected(error_at("multi-document YAML is not supported", mark));
        }
        break;
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        ScalarStyle style = s.style == YAML_PLAIN_SCALAR_STYLE ? ScalarStyle::Plain : ScalarStyle::Quoted;
        std::string tag = c_text(s.tag);
        YamlValue node;
        if (style == ScalarStyle::Plain && tag.empty() &&
            parse_core_null(std::string_view(reinterpret_cast<const char*>(s.value), s.length))) {
          node = YamlValue::null(mark);
        } else {
          node = YamlValue::scalar(std::string(reinterpret_cast<const char*>(s.value), s.length), style, mark,
                                   std::move(tag));
        }
        step = builder.scalar(std::move(node), c_text(s.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        step = builder.start_collection(YamlValue::sequence(mark), c_text(e.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        step = builder.start_collection(YamlValue::mapping(mark), c_text(e.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        step = builder.end_collection();
        break;
      case YAML_ALIAS_EVENT:
        step = builder.alias(c_text(e.data.alias.anchor), mark);
        break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

ReadResult<void> expand_merge_keys(YamlValue& root, const ParseLimits& limits) {
  // Post-order without recursion: a mapping is merged after everything in
  // it, so the mappings it merges are complete by then.
  std::size_t copied = 0;
  std::vector<std::pair<YamlValue*, bool>> work{{&root, false}};
  while (!work.empty()) {
    auto [node, children_done] = work.back();
    work.pop_back();
    if (!children_done) {
      if (node->is_sequence() || node->is_mapping()) {
        work.emplace_back(node, true);
        for (auto& item : node->items()) work.emplace_back(&item, false);
        for (auto& entry : node->entries()) work.emplace_back(&entry.value, false);
      }
      continue;
    }
    if (!node->is_mapping()) continue;
    auto& entries = node->entries();
    if (std::none_of(entries.begin(), entries.end(), [](const YamlEntry& e) { return is_merge_key(e.key); })) {
      continue;
    }
    std::unordered_set<std::string> present;
    for (const auto& entry : entries) {
      if (entry.key.is_scalar() && !is_merge_key(entry.key)) present.insert(key_identity(entry.key));
    }
    std::vector<YamlEntry> merged;
    merged.reserve(entries.size());
    for (auto& entry : entries) {
      if (!is_merge_key(entry.key)) {
        merged.push_back(std::move(entry));
        continue;
      }
      std::vector<const YamlValue*> sources;
      const YamlValue& value = entry.value;
      if (value.is_mapping()) {
        sources.push_back(&value);
      } else if (value.is_sequence()) {
        for (const auto& item : value.items()) {
          if (!item.is_mapping()) {
            return std::unexpected(error_at("a merge key takes a mapping or a list of mappings", item.mark()));
          }
          sources.push_back(&item);
        }
      } else {
        return std::unexpected(error_at("a merge key takes a mapping or a list of mappings", value.mark()));
      }
      // Earlier sources win over later ones; the mapping's own keys win
      // over all of them.
      for (const YamlValue* source : sources) {
        for (const auto& src_entry : source->entries()) {
          if (src_entry.key.is_scalar() && !present.insert(key_identity(src_entry.key)).second) continue;
          std::size_t nodes = count_nodes(src_entry.key) + count_nodes(src_entry.value);
          if (nodes > limits.max_alias_nodes - copied) {
            return std::unexpected(error_at(
                fmt::format("merge keys expand the document beyond {} nodes", limits.max_alias_nodes), value.mark()));
          }
          copied += nodes;
          merged.push_back(src_entry);
        }
      }
    }
    entries = std::move(merged);
  }
  return {};
}

// ---------------------------------------------------------------- typed readers

namespace {

ReadError wrong_form(const YamlValue& v, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.mark());
}

bool is_plain_int(const YamlValue& v) { return v.is_scalar() && v.scalar_type() == ScalarType::Int; }

}  // namespace

ReadResult<std::string> read_text(const YamlValue& value) {
  if (!value.is_text()) return std::unexpected(wrong_form(value, "a text"));
  return value.scalar_text();
}

ReadResult<bool> read_flag(const YamlValue& value) {
  if (value.is_scalar() && value.scalar_type() == ScalarType::Bool) {
    return *parse_core_bool(value.scalar_text());
  }
  return std::unexpected(wrong_form(value, "a flag (true or false)"));
}

ReadResult<std::uint64_t> read_unsigned(const YamlValue& value, std::uint64_t max, std::string_view form) {
  if (!is_plain_int(value)) return std::unexpected(wrong_form(value, form));
  bool overflow = false;
  auto n = parse_core_unsigned(value.scalar_text(), &overflow);
  if (!n || *n > max) {
    auto s = parse_core_signed(value.scalar_text());
    std::string shown = n ? std::to_string(*n) : s ? std::to_string(*s) : std::string("out of range");
    return std::unexpected(error_at(fmt::format("invalid value: integer {}, expected {}", shown, form), value.mark()));
  }
  return *n;
}

ReadResult<std::int64_t> read_signed(const YamlValue& value, std::int64_t min, std::int64_t max,
                                     std::string_view form) {
  if (!is_plain_int(value)) return std::unexpected(wrong_form(value, form));
  auto n = parse_core_signed(value.scalar_text());
  if (!n || *n < min || *n > max) {
    auto u = parse_core_unsigned(value.scalar_text());
    std::string shown = n ? std::to_string(*n) : u ? std::to_string(*u) : std::string("out of range");
    return std::unexpected(error_at(fmt::format("invalid value: integer {}, expected {}", shown, form), value.mark()));
  }
  return *n;
}

namespace {
template <class T>
ReadResult<T> read_width(const YamlValue& value, std::string_view form) {
  if constexpr (std::numeric_limits<T>::is_signed) {
    auto v = read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), form);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = read_unsigned(value, std::numeric_limits<T>::max(), form);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
}
}  // namespace

ReadResult<std::uint8_t> read_u8(const YamlValue& v) {
  return read_width<std::uint8_t>(v, "an unsigned 8-bit integer");
}
ReadResult<std::uint16_t> read_u16(const YamlValue& v) {
  return read_width<std::uint16_t>(v, "an unsigned 16-bit integer");
}
ReadResult<std::uint32_t> read_u32(const YamlValue& v) {
  return read_width<std::uint32_t>(v, "an unsigned 32-bit integer");
}
ReadResult<std::uint64_t> read_u64(const YamlValue& v) {
  return read_width<std::uint64_t>(v, "an unsigned 64-bit integer");
}
ReadResult<std::int8_t> read_i8(const YamlValue& v) { return read_width<std::int8_t>(v, "a signed 8-bit integer"); }
ReadResult<std::int16_t> read_i16(const YamlValue& v) { return read_width<std::int16_t>(v, "a signed 16-bit integer"); }
ReadResult<std::int32_t> read_i32(const YamlValue& v) { return read_width<std::int32_t>(v, "a signed 32-bit integer"); }
ReadResult<std::int64_t> read_i64(const YamlValue& v) { return read_width<std::int64_t>(v, "a signed 64-bit integer"); }

ReadResult<double> read_f64(const YamlValue& value) {
  if (value.is_scalar()) {
    ScalarType t = value.scalar_type();
    if (t == ScalarType::Int || t == ScalarType::Float) {
      if (auto d = parse_core_float(value.scalar_text())) return *d;
    }
  }
  return std::unexpected(wrong_form(value, "a number"));
}

ReadResult<std::span<const YamlValue>> read_sequence(const YamlValue& value) {
  if (!value.is_sequence()) return std::unexpected(wrong_form(value, "a sequence"));
  return std::span<const YamlValue>(value.items());
}

ReadError item_error(std::size_t index, ReadError inner) {
  inner.message = fmt::format("[{}]: {}", index, inner.message);
  return inner;
}

ReadResult<std::vector<std::string>> read_text_list(const YamlValue& value) { return read_list(value, read_text); }
ReadResult<std::vector<std::uint16_t>> read_u16_list(const YamlValue& value) { return read_list(value, read_u16); }
ReadResult<std::vector<std::uint32_t>> read_u32_list(const YamlValue& value) { return read_list(value, read_u32); }
ReadResult<std::vector<std::uint64_t>> read_u64_list(const YamlValue& value) { return read_list(value, read_u64); }

ReadResult<std::vector<std::pair<std::string, const YamlValue*>>> read_mapping(const YamlValue& value) {
  if (!value.is_mapping()) return std::unexpected(wrong_form(value, "a mapping"));
  std::vector<std::pair<std::string, const YamlValue*>> out;
  out.reserve(value.entries().size());
  for (const auto& entry : value.entries()) {
    if (!entry.key.is_text()) return std::unexpected(wrong_form(entry.key, "a text key"));
    out.emplace_back(entry.key.scalar_text(), &entry.value);
  }
  return out;
}

ReadError key_error(std::string_view key, ReadError inner) {
  // "list[2]: ..." reads better than "list: [2]: ...".
  if (!inner.message.empty() && inner.message.front() == '[') {
    inner.message = fmt::format("{}{}", key, inner.message);
  } else {
    inner.message = fmt::format("{}: {}", key, inner.message);
  }
  return inner;
}

ReadResult<std::map<std::string, std::string>> read_text_map(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, std::string> out;
  for (auto& [key, item] : *entries) {
    auto text = read_text(*item);
    if (!text) return std::unexpected(key_error(key, std::move(text.error())));
    if (!out.emplace(key, std::move(*text)).second) {
      return std::unexpected(error_at(fmt::format("duplicate key `{}`", key), item->mark()));
    }
  }
  return out;
}

// ---------------------------------------------------------------- text-or-number forms

namespace {

// A plain integer of 0 or more that fits 64 bits.
std::optional<std::uint64_t> plain_unsigned(const YamlValue& v) {
  if (!is_plain_int(v)) return std::nullopt;
  return parse_core_unsigned(v.scalar_text());
}

template <class T>
ReadResult<T> text_or_unsigned(const YamlValue& value, std::string_view form) {
  T out;
  out.mark = value.mark();
  if (value.is_text()) {
    out.form = TextOrNumber::Form::Text;
    out.text = value.scalar_text();
    return out;
  }
  if (auto n = plain_unsigned(value)) {
    out.form = TextOrNumber::Form::Number;
    out.number = *n;
    return out;
  }
  return std::unexpected(wrong_form(value, fmt::format("{} (a text or an unsigned integer)", form)));
}

}  // namespace

ReadResult<StringOrNum> read_string_or_num(const YamlValue& value) {
  return text_or_unsigned<StringOrNum>(value, "StringOrNum");
}
ReadResult<Raw> read_raw(const YamlValue& value) { return text_or_unsigned<Raw>(value, "Raw"); }
ReadResult<StrOrInt> read_str_or_int(const YamlValue& value) { return text_or_unsigned<StrOrInt>(value, "StrOrInt"); }

ReadResult<StrOrNum> read_str_or_num(const YamlValue& value) {
  auto r = text_or_unsigned<StrOrNum>(value, "StrOrNum");
  if (r) return r;
  StrOrNum other;
  other.form = TextOrNumber::Form::Other;
  other.mark = value.mark();
  return other;
}

ReadResult<StringOrInt> read_string_or_int(const YamlValue& value) {
  StringOrInt out;
  out.mark = value.mark();
  if (auto n = plain_unsigned(value); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    out.form = TextOrNumber::Form::Number;
    out.number = *n;
    return out;
  }
  if (value.is_text()) {
    out.form = TextOrNumber::Form::Text;
    out.text = value.scalar_text();
    return out;
  }
  return std::unexpected(wrong_form(value, "StringOrInt (an unsigned 32-bit integer or a text)"));
}

ReadResult<std::uint64_t> parse_decimal_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return std::unexpected(ReadError{"cannot parse integer from empty string", std::nullopt});
  if (digits.empty()) return std::unexpected(ReadError{"invalid digit found in string", std::nullopt});
  std::uint64_t out = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ReadError{"invalid digit found in string", std::nullopt});
    unsigned d = static_cast<unsigned>(c - '0');
    if (overflow || out > (max - d) / 10) {
      overflow = true;
      continue;
    }
    out = out * 10 + d;
  }
  if (overflow) return std::unexpected(ReadError{"number too large to fit in target type", std::nullopt});
  return out;
}

ReadResult<std::uint64_t> string_or_num_value(const StringOrNum& value) {
  if (value.is_number()) return value.number;
  auto n = parse_decimal_unsigned(value.text, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected(ReadError{std::move(n.error().message), value.mark});
  return n;
}

// ---------------------------------------------------------------- records

ReadResult<Record> Record::read(const YamlValue& value, std::string_view name, std::span<const RecordKey> keys,
                                RecordOptions options) {
  Record rec;
  rec.name_ = name;
  rec.keys_ = keys;
  rec.mark_ = value.mark();
  rec.slots_.assign(keys.size(), nullptr);
  rec.written_.assign(keys.size(), nullptr);
  // Which name filled each slot, for the repeated-key message.
  std::vector<std::optional<std::string_view>> given_as(keys.size());

  if (value.is_null() && options.null_is_empty) return rec;
  if (value.is_mapping()) {
    for (const auto& entry : value.entries()) {
      if (!entry.key.is_scalar()) {
        if (options.refuse_unknown) {
          return std::unexpected(
              error_at(fmt::format("unknown key ({}) in {}", entry.key.describe(), name), entry.key.mark()));
        }
        continue;
      }
      const std::string& k = entry.key.scalar_text();
      std::size_t index = keys.size();
      for (std::size_t i = 0; i < keys.size() && index == keys.size(); ++i) {
        if (keys[i].key == k) index = i;
        for (auto alias : keys[i].aliases) {
          if (!alias.empty() && alias == k) index = i;
        }
      }
      if (index == keys.size()) {
        if (options.refuse_unknown) {
          std::string expected;
          for (const auto& key : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", key.key);
          return std::unexpected(error_at(
              fmt::format("unknown field `{}` in {}, expected one of {}", k, name, expected), entry.key.mark()));
        }
        continue;
      }
      if (given_as[index]) {
        std::string message = *given_as[index] == k ? fmt::format("duplicate field `{}`", keys[index].key)
                                                    : fmt::format("duplicate field `{}` (given as `{}` and `{}`)",
                                                                  keys[index].key, *given_as[index], k);
        return std::unexpected(error_at(std::move(message), entry.key.mark()));
      }
      given_as[index] = std::string_view(k);
      rec.written_[index] = &entry.value;
      if (!entry.value.is_null()) rec.slots_[index] = &entry.value;
    }
    return rec;
  }
  if (value.is_sequence() && options.sequence_form) {
    rec.from_sequence_ = true;
    const auto& items = value.items();
    if (items.size() > keys.size()) {
      return std::unexpected(
          error_at(fmt::format("invalid length {}, expected at most {} values for {}", items.size(), keys.size(), name),
                   value.mark()));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i < items.size()) {
        rec.written_[i] = &items[i];
        if (!items[i].is_null()) rec.slots_[i] = &items[i];
      } else if (!keys[i].has_default) {
        return std::unexpected(
            error_at(fmt::format("invalid length {}, expected a value for `{}` in {}", items.size(), keys[i].key, name),
                     value.mark()));
      }
    }
    return rec;
  }
  return std::unexpected(wrong_form(
      value, fmt::format("{} as a mapping{}", name, options.sequence_form ? " or a list of its values" : "")));
}

std::size_t Record::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].key == key) return i;
  }
  return keys_.size();
}

const YamlValue* Record::get(std::string_view key) const {
  std::size_t i = index_of(key);
  return i < slots_.size() ? slots_[i] : nullptr;
}

const YamlValue* Record::written(std::string_view key) const {
  std::size_t i = index_of(key);
  return i < written_.size() ? written_[i] : nullptr;
}

ReadError Record::missing(std::string_view key) const {
  return error_at(fmt::format("missing field `{}`", key), mark_);
}

ReadError Record::field_error(std::string_view key, ReadError inner) const {
  if (!inner.mark) {
    if (const YamlValue* v = written(key)) inner.mark = v->mark();
  }
  return key_error(key, std::move(inner));
}

ReadError Record::fail(std::string_view key, std::string message) const {
  const YamlValue* v = get(key);
  return key_error(key, ReadError{std::move(message), v != nullptr ? v->mark() : mark_});
}

}  // namespace vexo::engine::schema
