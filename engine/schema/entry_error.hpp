#pragma once
// The errors of configuration entries: an entry that its record reader
// refused, and the "type" of a tagged entry.

#include <span>
#include <string>
#include <string_view>

#include "engine/schema/yaml_value.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine {

// The InvalidConfig error for a configuration entry (a provider, a proxy or
// a group) that the record reader refused: "invalid config for NAME at line
// L, column C while parsing NAME: MESSAGE" when the reader's error has a
// position, else "error while parsing NAME: MESSAGE".
EngineError entry_parse_error(std::string_view name, const schema::ReadError& error);

namespace schema {

// "`A`, `B`, `C`": the accepted names of a message.
std::string backquoted_list(std::span<const std::string_view> names);

// The text of a tagged entry's "type": the entry must be a mapping (`what`
// names the record in the wrong-form message) holding "type" as text.
ReadResult<std::string> read_type_text(const YamlValue& entry, std::string_view what);
// "`type`: unknown variant `TYPE`, expected one of `A`, `B`", at the position
// of the entry's "type" value.
ReadError unknown_type_error(const YamlValue& entry, std::string_view type, std::span<const std::string_view> accepted);

}  // namespace schema

}  // namespace vexo::engine
