#include "core/subscription/raw_yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace vexo::core::subscription {

namespace {

// Mappings up to this size are searched in order; an index pays off above.
constexpr std::size_t kIndexFrom = 9;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::size_t> position_of(const std::vector<RawEntry>& entries,
                                       const std::unordered_map<std::string, std::size_t>& index,
                                       std::string_view key) {
  if (entries.size() < kIndexFrom) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key == key) return i;
    }
    return std::nullopt;
  }
  const auto it = index.find(std::string(key));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Appends a new key, entering it in the index once the mapping is large.
void append_entry(std::vector<RawEntry>& entries, std::unordered_map<std::string, std::size_t>& index, std::string key,
                  RawNode value) {
  entries.push_back(RawEntry{std::move(key), std::move(value)});
  if (entries.size() == kIndexFrom) {
    index.reserve(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
  } else if (entries.size() > kIndexFrom) {
    index.emplace(entries.back().key, entries.size() - 1);
  }
}

RawYamlError error_of(RawYamlError::Kind kind, std::string text = {}) { return RawYamlError{kind, std::move(text)}; }

}  // namespace

// ---------------------------------------------------------------- nodes

RawYaml RawYaml::scalar(std::string text, bool plain) {
  RawYaml node;
  node.kind_ = Kind::scalar;
  node.text_ = std::move(text);
  node.plain_ = plain;
  return node;
}

RawYaml RawYaml::list(std::vector<RawNode> items) {
  RawYaml node;
  node.kind_ = Kind::list;
  node.items_ = std::move(items);
  return node;
}

RawYaml RawYaml::mapping(std::vector<RawEntry> entries) {
  RawYaml node;
  node.kind_ = Kind::mapping;
  node.entries_ = std::move(entries);
  node.index_entries();
  return node;
}

void RawYaml::index_entries() {
  index_.clear();
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

const RawYaml* RawYaml::find(std::string_view key) const {
  if (kind_ != Kind::mapping) return nullptr;
  const auto at = position_of(entries_, index_, key);
  return at ? entries_[*at].value.get() : nullptr;
}

// ---------------------------------------------------------------- reading

// Builds the tree from the parser's events; see read_raw_yaml.
class RawBuilder {
 public:
  std::optional<RawYamlError> scalar(std::string text, bool plain, std::string anchor) {
    const std::uint64_t bytes = text.size();
    if (auto fault = spend(1, bytes)) return fault;
    auto node = std::make_shared<const RawYaml>(RawYaml::scalar(std::move(text), plain));
    if (!anchor.empty()) anchors_[std::move(anchor)] = Stored{node, 1, bytes, 0};
    return push(std::move(node), 1, bytes, 0);
  }

  std::optional<RawYamlError> alias(const std::string& anchor) {
    if (++aliases_ > kRawMaxAliases) return error_of(RawYamlError::Kind::too_many_aliases);
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return error_of(RawYamlError::Kind::invalid, "unknown anchor");
    const Stored stored = it->second;
    // The copy nests as deep as the node it names, wherever it is placed.
    if (open_.size() + stored.height > kRawMaxDepth) return error_of(RawYamlError::Kind::too_deep);
    if (auto fault = spend(stored.nodes, stored.bytes)) return fault;
    return push(stored.node, stored.nodes, stored.bytes, stored.height);
  }

  std::optional<RawYamlError> start(bool mapping, std::string anchor) {
    if (open_.size() >= kRawMaxDepth) return error_of(RawYamlError::Kind::too_deep);
    if (auto fault = spend(1, 0)) return fault;
    Open container;
    container.mapping = mapping;
    container.anchor = std::move(anchor);
    open_.push_back(std::move(container));
    return std::nullopt;
  }

  std::optional<RawYamlError> end() {
    if (open_.empty()) return error_of(RawYamlError::Kind::invalid, "unbalanced document");
    Open container = std::move(open_.back());
    open_.pop_back();
    RawYaml node;
    if (container.mapping) {
      merge(container);
      node.kind_ = RawYaml::Kind::mapping;
      node.entries_ = std::move(container.entries);
      node.index_ = std::move(container.index);
    } else {
      node.kind_ = RawYaml::Kind::list;
      node.items_ = std::move(container.items);
    }
    auto shared = std::make_shared<const RawYaml>(std::move(node));
    if (!container.anchor.empty()) {
      anchors_[std::move(container.anchor)] = Stored{shared, container.nodes, container.bytes, container.height};
    }
    return push(std::move(shared), container.nodes, container.bytes, container.height);
  }

  RawNode take_root() {
    if (!root_) return std::make_shared<const RawYaml>();
    return std::move(root_);
  }

 private:
  struct Open {
    bool mapping = false;
    std::string anchor;
    std::vector<RawNode> items;
    std::vector<RawEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
    std::optional<std::string> pending_key;
    std::vector<RawNode> merges;
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
    std::size_t height = 1;
  };
  struct Stored {
    RawNode node;
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
    std::size_t height = 0;
  };

  std::optional<RawYamlError> spend(std::uint64_t nodes, std::uint64_t bytes) {
    nodes_ = saturating_add(nodes_, nodes);
    bytes_ = saturating_add(bytes_, bytes);
    if (nodes_ > kRawMaxNodes || bytes_ > kRawMaxBytes) return error_of(RawYamlError::Kind::too_large);
    return std::nullopt;
  }

  std::optional<RawYamlError> push(RawNode node, std::uint64_t nodes, std::uint64_t bytes, std::size_t height) {
    if (open_.empty()) {
      root_ = std::move(node);
      return std::nullopt;
    }
    Open& into = open_.back();
    into.nodes = saturating_add(into.nodes, nodes);
    into.bytes = saturating_add(into.bytes, bytes);
    into.height = std::max(into.height, height + 1);
    if (!into.mapping) {
      into.items.push_back(std::move(node));
      return std::nullopt;
    }
    if (!into.pending_key) {
      if (!node->is_scalar()) return error_of(RawYamlError::Kind::invalid, "a mapping key that is not a scalar");
      into.pending_key = node->text();
      return std::nullopt;
    }
    std::string key = std::move(*into.pending_key);
    into.pending_key.reset();
    if (key == "<<") {
      into.merges.push_back(std::move(node));
    } else if (const auto at = position_of(into.entries, into.index, key)) {
      // The later value wins; the key keeps its first place.
      into.entries[*at].value = std::move(node);
    } else {
      append_entry(into.entries, into.index, std::move(key), std::move(node));
    }
    return std::nullopt;
  }

  // Keys written in the mapping win over merged ones, an earlier source
  // over a later one.
  static void merge(Open& container) {
    const auto contribute = [&](const RawYaml& source) {
      for (const RawEntry& entry : source.entries()) {
        if (!position_of(container.entries, container.index, entry.key)) {
          append_entry(container.entries, container.index, entry.key, entry.value);
        }
      }
    };
    for (const RawNode& source : container.merges) {
      if (source->is_mapping()) {
        contribute(*source);
      } else if (source->is_list()) {
        for (const RawNode& item : source->items()) {
          if (item->is_mapping()) contribute(*item);
        }
      }
    }
  }

  std::vector<Open> open_;
  RawNode root_;
  std::unordered_map<std::string, Stored> anchors_;
  std::uint64_t aliases_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t bytes_ = 0;
};

namespace {

struct Parser {
  yaml_parser_t parser{};
  bool live = false;
  Parser() { live = yaml_parser_initialize(&parser) != 0; }
  ~Parser() {
    if (live) yaml_parser_delete(&parser);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t event{};
  ~Event() { yaml_event_delete(&event); }
};

std::string anchor_of(const yaml_char_t* anchor) {
  return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

RawYamlError parser_fault(const yaml_parser_t& parser) {
  const bool has_problem_mark = parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR;
  const yaml_mark_t& mark = has_problem_mark ? parser.problem_mark : parser.mark;
  return error_of(RawYamlError::Kind::invalid, fmt::format("line {} column {}", mark.line + 1, mark.column + 1));
}

}  // namespace

std::expected<RawNode, RawYamlError> read_raw_yaml(std::string_view text) {
  Parser parser;
  if (!parser.live) return std::unexpected(error_of(RawYamlError::Kind::invalid, "line 1 column 1"));
  yaml_parser_set_input_string(&parser.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  RawBuilder builder;
  for (;;) {
    Event event;
    if (yaml_parser_parse(&parser.parser, &event.event) == 0) return std::unexpected(parser_fault(parser.parser));
    const yaml_event_t& e = event.event;
    std::optional<RawYamlError> fault;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        fault = builder.scalar(std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
                               e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, anchor_of(e.data.scalar.anchor));
        break;
      case YAML_ALIAS_EVENT:
        fault = builder.alias(anchor_of(e.data.alias.anchor));
        break;
      case YAML_SEQUENCE_START_EVENT:
        fault = builder.start(false, anchor_of(e.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        fault = builder.start(true, anchor_of(e.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        fault = builder.end();
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        return builder.take_root();
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
    }
    if (fault) return std::unexpected(std::move(*fault));
  }
}

const RawYaml* raw_get(const RawYaml& node, std::string_view key) { return node.find(key); }

const RawYaml* raw_get(const RawYaml* node, std::string_view key) {
  return node != nullptr ? node->find(key) : nullptr;
}

const std::string* raw_as_text(const RawYaml* node) {
  return node != nullptr && node->is_scalar() ? &node->text() : nullptr;
}

// ---------------------------------------------------------------- typing

namespace {

bool is_null_spelling(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_digit); }

YamlValue plain_scalar(std::string text) { return YamlValue::scalar(std::move(text)); }

// "0x1F" and "0o17": the value when it fits a signed 64-bit integer.
std::optional<std::uint64_t> prefixed_integer(std::string_view t) {
  int base = 0;
  if (t.starts_with("0x")) base = 16;
  if (t.starts_with("0o")) base = 8;
  if (base == 0 || t.size() == 2) return std::nullopt;
  const std::string_view digits = t.substr(2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

// Sign, mantissa (digits, or digits "." digits with one side possibly
// empty), then an optional exponent of one or more digits.
bool has_float_shape(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  std::string_view mantissa = t;
  std::string_view exponent;
  bool has_exponent = false;
  if (const auto e = t.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    exponent = t.substr(e + 1);
    has_exponent = true;
  }
  if (has_exponent) {
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    if (!all_digits(exponent)) return false;
  }
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_digits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  return (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction));
}

std::optional<double> parse_float(std::string_view t) {
  const bool negative = t.starts_with('-');
  if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero, too large as infinity.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && t[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Shortest text that reads back as the same float.
std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

bool is_text_only(std::string_view key, std::span<const std::string_view> text_only_keys) {
  return std::find(text_only_keys.begin(), text_only_keys.end(), key) != text_only_keys.end();
}

}  // namespace

YamlValue type_plain_scalar(std::string_view t) {
  if (is_null_spelling(t)) return YamlValue::null();
  if (t == "true" || t == "True" || t == "TRUE") return plain_scalar("true");
  if (t == "false" || t == "False" || t == "FALSE") return plain_scalar("false");
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == "+.inf" || t == "+.Inf" || t == "+.INF") {
    return plain_scalar(".inf");
  }
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return plain_scalar("-.inf");
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return plain_scalar(".nan");

  std::string_view digits = t;
  const bool negative = digits.starts_with('-');
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (all_digits(digits)) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!negative) return plain_scalar(std::to_string(magnitude));
      if (magnitude == 0) return plain_scalar("0");
      if (magnitude <= kMaxPositive + 1) return plain_scalar("-" + std::to_string(magnitude));
    }
    return YamlValue::text(std::string(t));
  }

  if (const auto value = prefixed_integer(t)) return plain_scalar(std::to_string(*value));

  if (has_float_shape(t)) {
    if (const auto value = parse_float(t)) return plain_scalar(float_text(*value));
  }
  return YamlValue::text(std::string(t));
}

YamlValue raw_to_value(const RawYaml& node, std::span<const std::string_view> text_only_keys, bool keep_text) {
  switch (node.kind()) {
    case RawYaml::Kind::mapping: {
      std::vector<engine::schema::YamlEntry> entries;
      entries.reserve(node.entries().size());
      for (const RawEntry& entry : node.entries()) {
        entries.push_back({YamlValue::text(entry.key),
                           raw_to_value(*entry.value, text_only_keys, is_text_only(entry.key, text_only_keys))});
      }
      return YamlValue::mapping(std::move(entries));
    }
    case RawYaml::Kind::list: {
      std::vector<YamlValue> items;
      items.reserve(node.items().size());
      for (const RawNode& item : node.items()) items.push_back(raw_to_value(*item, text_only_keys, keep_text));
      return YamlValue::sequence(std::move(items));
    }
    case RawYaml::Kind::scalar:
      break;
  }
  if (!node.plain()) return YamlValue::text(node.text());
  if (keep_text) return is_null_spelling(node.text()) ? YamlValue::null() : YamlValue::text(node.text());
  return type_plain_scalar(node.text());
}

YamlValue raw_entry_to_value(const RawYaml& node) { return raw_to_value(node, kTextOnlyKeys, false); }

}  // namespace vexo::core::subscription
