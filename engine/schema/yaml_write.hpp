#pragma once
// Writes a YamlValue tree as one YAML document (block style, two-space
// indentation, no line folding) through libyaml's emitter, so that
// parse_yaml() reads back the same tree: texts that would read as a null,
// a flag or a number are quoted, other scalars keep their plain form.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::schema {

// The document text, or the emitter's error text.
std::expected<std::string, std::string> write_yaml(const YamlValue& value);

// The one way the system edits a configuration text in place: `edit` runs
// on the parsed root mapping (keys keep their order) and answers whether it
// changed anything; the edited tree is written back. The given text comes
// back unchanged when it does not parse, its root is not a mapping, the
// edit changed nothing, or the tree cannot be written back: an edit never
// loses what the user wrote.
template <class Edit>
std::string edit_yaml_mapping(std::string_view text, Edit&& edit) {
  auto doc = parse_yaml(text);
  if (!doc || !doc->is_mapping()) return std::string(text);
  if (!std::forward<Edit>(edit)(*doc)) return std::string(text);
  auto written = write_yaml(*doc);
  return written ? std::move(*written) : std::string(text);
}

}  // namespace vexo::engine::schema
