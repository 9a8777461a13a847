#pragma once
// Building and editing proxy mappings (ordered YAML mappings of the
// engine's "proxies" vocabulary) key by key, in insertion order.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

using engine::schema::YamlValue;

// Scalars that write and read back as the engine expects: a text is always
// text (the writer quotes "true" or "443"), a number and a flag are plain.
YamlValue yaml_text(std::string text);
YamlValue yaml_number(std::int64_t value);
YamlValue yaml_bool(bool value);
YamlValue yaml_text_list(std::vector<std::string> items);

// Appends keys in the order they are given; a key given again replaces the
// earlier value in its place.
class MappingBuilder {
 public:
  MappingBuilder() = default;
  MappingBuilder& text(std::string_view key, std::string value);
  MappingBuilder& number(std::string_view key, std::int64_t value);
  MappingBuilder& boolean(std::string_view key, bool value);
  MappingBuilder& list(std::string_view key, std::vector<std::string> items);
  // Any value: a nested mapping, a sequence, a scalar.
  MappingBuilder& value(std::string_view key, YamlValue value);
  // The same, only when the optional holds something.
  MappingBuilder& text_if(std::string_view key, std::optional<std::string> value);
  MappingBuilder& value_if(std::string_view key, std::optional<YamlValue> value);

  bool empty() const { return mapping_.entries().empty(); }
  const YamlValue& peek() const { return mapping_; }
  YamlValue build() &&;
  YamlValue build() const&;

 private:
  YamlValue mapping_ = YamlValue::mapping();
};

// Editing a mapping in place (no-ops on a value that is not a mapping).
// The value under the scalar key `key`, or nullptr.
YamlValue* find_key(YamlValue& mapping, std::string_view key);
// Replaces the value in place, or appends the key at the end.
void set_key(YamlValue& mapping, std::string_view key, YamlValue value);
// Removes the key; true when it was there.
bool remove_key(YamlValue& mapping, std::string_view key);

}  // namespace vexo::core::zavira_url_parser
