#pragma once
// Writes a YamlValue tree as one YAML document (block style, two-space
// indentation, no line folding) through libyaml's emitter, so that
// parse_yaml() reads back the same tree: texts that would read as a null,
// a flag or a number are quoted, other scalars keep their plain form.

#include <expected>
#include <string>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::schema {

// The document text, or the emitter's error text.
std::expected<std::string, std::string> write_yaml(const YamlValue& value);

}  // namespace vexo::engine::schema
