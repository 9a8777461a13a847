#pragma once
// Engine-YAML subscription bodies read into a raw tree: every scalar stays
// the text its author wrote, with whether it was written plain, so that
// only the parts used later are typed, entry by entry. Reading runs under
// fixed limits on nesting, aliases, node count and text size, and resolves
// anchors, aliases and merge keys ("<<").
//
// Typing follows the YAML 1.2 core schema, except that the values of keys
// holding names, credentials and identifiers stay text: a password made
// only of digits, or a short id with a leading zero, is not a number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

using engine::schema::YamlValue;

// Limits of one reading.
inline constexpr std::size_t kRawMaxDepth = 64;  // nested lists and mappings, aliases included
inline constexpr std::uint64_t kRawMaxAliases = 1000;
inline constexpr std::uint64_t kRawMaxNodes = 1'000'000;
inline constexpr std::uint64_t kRawMaxBytes = 67'108'864;  // scalar text, 64 MiB

class RawYaml;
// Children are shared: an alias places the node it names once more without
// copying it (the node and byte totals still count every use).
using RawNode = std::shared_ptr<const RawYaml>;

struct RawEntry {
  std::string key;
  RawNode value;
};

class RawYaml {
 public:
  enum class Kind : std::uint8_t { scalar, list, mapping };

  RawYaml() = default;  // the empty plain scalar
  static RawYaml scalar(std::string text, bool plain);
  static RawYaml list(std::vector<RawNode> items);
  // Keys must be unique.
  static RawYaml mapping(std::vector<RawEntry> entries);

  Kind kind() const { return kind_; }
  bool is_scalar() const { return kind_ == Kind::scalar; }
  bool is_list() const { return kind_ == Kind::list; }
  bool is_mapping() const { return kind_ == Kind::mapping; }

  // Scalars: the text as the parser delivered it; plain is false for
  // quoted and block scalars.
  const std::string& text() const { return text_; }
  bool plain() const { return plain_; }
  const std::vector<RawNode>& items() const { return items_; }
  const std::vector<RawEntry>& entries() const { return entries_; }

  // Mapping: the value under `key` (exact), else nullptr.
  const RawYaml* find(std::string_view key) const;

 private:
  friend class RawBuilder;
  void index_entries();

  Kind kind_ = Kind::scalar;
  bool plain_ = true;
  std::string text_;
  std::vector<RawNode> items_;
  std::vector<RawEntry> entries_;
  // Key to position, kept only for larger mappings.
  std::unordered_map<std::string, std::size_t> index_;
};

struct RawYamlError {
  enum class Kind : std::uint8_t { too_deep, too_many_aliases, too_large, invalid };
  Kind kind = Kind::invalid;
  // For invalid: "unknown anchor", "unbalanced document", "a mapping key
  // that is not a scalar", or "line L column C" of a parser fault.
  std::string text;
  // One of the limits stopped the reading (not a fault of the text).
  bool is_limit() const { return kind != Kind::invalid; }
  bool operator==(const RawYamlError&) const = default;
};

// The root of the first document; an empty text gives an empty plain
// scalar. Later documents are not read.
std::expected<RawNode, RawYamlError> read_raw_yaml(std::string_view text);

// Mapping lookup; nullptr for another node or a missing key.
const RawYaml* raw_get(const RawYaml& node, std::string_view key);
const RawYaml* raw_get(const RawYaml* node, std::string_view key);
// A scalar's text, plain or not; nullptr for a list or a mapping.
const std::string* raw_as_text(const RawYaml* node);

// The keys whose values are never typed (names, credentials, identifiers).
inline constexpr std::array<std::string_view, 22> kTextOnlyKeys = {
    "name",          "server", "password",          "uuid",   "short-id", "public-key", "private-key", "pre-shared-key",
    "obfs-password", "auth",   "auth-str",          "token",  "username", "sni",        "servername",  "path",
    "host",          "Host",   "grpc-service-name", "cipher", "flow",     "encryption"};

// The typed value: texts as quoted scalars (YamlValue::text), numbers and
// flags as plain scalars in canonical form ("31", "-5", "1000.0", ".inf",
// "true"), null as null. Values under `text_only_keys` are converted with
// `keep_text` set: a plain scalar there is text unless it spells null.
YamlValue raw_to_value(const RawYaml& node, std::span<const std::string_view> text_only_keys, bool keep_text);
// raw_to_value with kTextOnlyKeys: how subscription entries and groups are
// typed.
YamlValue raw_entry_to_value(const RawYaml& node);

// The typed form of one plain scalar text outside the text-only keys.
YamlValue type_plain_scalar(std::string_view text);

}  // namespace vexo::core::subscription
